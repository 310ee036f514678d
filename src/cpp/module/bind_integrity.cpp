/*
 * Gives Python the payload digests, an incremental SHA-256 stream, positioned storage reads and a
 * page cache query. Several entries follow one pattern: arguments become plain C++ values, the
 * interpreter lock is released in an inner scope for the slow work, and the Python result is built
 * once the lock is back. Results therefore live in variables declared outside that scope.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/positioned_io.hpp"
#include "integrity/checksum.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_integrity_entries(entry_table& table) {
    table.add(function_slot::payload_crc32_fd, [](py::module_& m) {
        m.def("payload_crc32_fd",
              [](int fd, const std::string& label, std::uint64_t header_length, std::uint64_t file_size) {
                  return payload_crc32_fd(fd, label, header_length, file_size);
              });
    });
    table.add(function_slot::payload_sha256_fd, [](py::module_& m) {
        m.def("payload_sha256_fd",
              [](int fd, const std::string& label, std::uint64_t header_length, std::uint64_t file_size) {
                  sha256_digest digest;
                  {
                      // The guard takes the lock back at the closing brace, before py::bytes is
                      // created; creating a Python object without the lock would corrupt
                      // interpreter state.
                      py::gil_scoped_release release;
                      digest = payload_sha256_fd(fd, label, header_length, file_size);
                  }
                  return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
              });
    });
    table.add(class_slot::sha256_stream, [](py::module_& m) {
        py::class_<sha256_stream>(m, "sha256_stream")
            .def(py::init<>())
            .def("update",
                 [](sha256_stream& stream, std::uint64_t address, std::uint64_t nbytes) {
                     // Other Python threads may run during the hashing, so the caller must keep
                     // the memory at this address alive and unchanged until update returns.
                     py::gil_scoped_release release;
                     stream.update(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), nbytes);
                 })
            .def("update_fd",
                 [](sha256_stream& stream, int fd, const std::string& label, std::uint64_t offset,
                    std::uint64_t nbytes) {
                     // The label is the converted C++ string, not the Python object, so it can be
                     // read without the lock.
                     py::gil_scoped_release release;
                     stream.update_from_file(fd, label, offset, nbytes);
                 })
            .def("digest", [](sha256_stream& stream) {
                // Unlike the two update methods, this one keeps the lock throughout, since it goes
                // straight on to build a Python object.
                const sha256_digest digest = stream.finish();
                return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
            });
    });
    table.add(function_slot::read_storage_fd, [](py::module_& m) {
        m.def("read_storage_fd", [](int fd, int direct_fd, std::uint64_t offset, std::uint64_t nbytes,
                                    std::uint64_t address, int mode) {
            // Checked before the cast to storage_reads below, so a value such as 3 or -1 raises
            // ValueError before anything is read.
            if (mode < 0 || mode > 2) throw std::invalid_argument("read_storage_fd: mode must be 0, 1 or 2");
            positioned_read_result got;
            {
                py::gil_scoped_release release;
                got = read_from_storage(fd, direct_fd, reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)),
                                        nbytes, offset, static_cast<storage_reads>(mode));
            }
            // The error travels back beside the byte count instead of being raised here, so the
            // Python caller has to look at both.
            return py::make_tuple(got.bytes, got.error);
        });
    });
    table.add(function_slot::pages_in_cache_fd, [](py::module_& m) {
        m.def("pages_in_cache_fd", [](int fd, std::uint64_t offset, std::uint64_t nbytes) -> py::object {
            std::optional<page_cache_count> count;
            {
                py::gil_scoped_release release;
                count = pages_in_cache(fd, offset, nbytes);
            }
            // None means that no count was obtained, which differs from a tuple starting with 0,
            // where the pages were counted and none was cached.
            if (!count) return py::none();
            return py::make_tuple(count->cached, count->pages);
        });
    });
}

}  // namespace orvatensors::binding
