#pragma once
// The one positioned read of the module. It asks for all n bytes at offset
// and continues after short reads until they arrived, the file ended or the
// call failed. A signal that interrupts the call is no failure: the call is
// repeated. Callers add their own messages.
#include <cerrno>
#include <cstdint>

namespace orvatensors {

struct positioned_read_result {
    std::uint64_t bytes = 0;  // read before the end of the file or the error
    int error = 0;            // errno of the failed call, 0 when none failed

    bool complete(std::uint64_t asked) const { return error == 0 && bytes == asked; }
};

positioned_read_result read_at_most(int fd, void* buffer, std::uint64_t n, std::uint64_t offset);

}  // namespace orvatensors
