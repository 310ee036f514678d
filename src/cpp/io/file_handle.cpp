/*
 * Opens a file read-only, registers its descriptor through the selected function table, and undoes
 * both steps in reverse order on destruction. The constructor either completes or throws, and a
 * descriptor opened before a failure is closed by its owner. The driver handle stays null when the
 * table has no registration function, and the destructor then skips deregistration.
 */
#include "io/file_handle.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/failure.hpp"
#include "io/device_buffer.hpp"

namespace orvatensors {

namespace {

// The format must contain exactly one int conversion, since value is the only argument supplied.
[[noreturn]] void fail_with_code(const char* format, int value) {
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    fail(text);
}

}  // namespace

raw_gds_file_handle::raw_gds_file_handle(const std::string& path, bool o_direct, bool use_gpu)
    : funcs_(table_for(use_gpu)) {
    auto start = std::chrono::steady_clock::now();
    // A NUL inside the name would silently open another file.
    if (path.find('\0') != std::string::npos)
        fail_with_code("raw_gds_file_handle: open returned an error = %d", EINVAL);
    // The mode argument has no effect without O_CREAT.
    unique_fd fd(::open(path.c_str(), O_RDONLY | (o_direct ? O_DIRECT : 0), 0644));
    if (!fd) fail_with_code("raw_gds_file_handle: open returned an error = %d", errno);
    // An empty slot (the loader has not run) registers nothing, as the fallback would.
    if (funcs_->handle_register != nullptr) {
        gds_file_descriptor descriptor{};
        descriptor.handle_type = gds_handle_type_fd;
        descriptor.handle.fd = fd.get();
        // The driver is given the descriptor's number, so the file must stay open for as long as
        // cf_handle_ is registered.
        gds_status status = funcs_->handle_register(&cf_handle_, &descriptor);
        if (status.err != 0)
            fail_with_code("raw_gds_file_handle: cuFileHandleRegister returned an error = %d", status.err);
    }
    if (debugging())
        std::printf("[DEBUG] raw_gds_file_handle: fd=%d, cf_handle=%p, elapsed=%ld us\n", fd.get(), cf_handle_,
                    elapsed_us(start));
    // Moving the owner leaves the descriptor number unchanged, so the registration still refers to
    // it.
    fd_ = std::move(fd);
}

raw_gds_file_handle::~raw_gds_file_handle() {
    const bool debug = debugging();
    // Deregistration always comes before the close.
    if (cf_handle_ != nullptr && funcs_->handle_deregister != nullptr) {
        funcs_->handle_deregister(cf_handle_);
        if (debug) std::printf("[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle=%p\n", cf_handle_);
    }
    // Saved before the reset, because the debug line below still prints the number.
    int fd = fd_.get();
    fd_.reset();
    if (debug) std::printf("[DEBUG] ~raw_gds_file_handle: close: fd=%d\n", fd);
}

}  // namespace orvatensors
