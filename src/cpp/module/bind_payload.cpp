/*
 * Registers the entries that encode tensors, decode stored payloads and check payload bytes
 * against their checksums. The entries written out here convert the checksum from Python bytes
 * first, then release the interpreter lock for the reading and checking. Failures reach Python as
 * exceptions, and the verify entries return nothing on success.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "container/payload_decode.hpp"
#include "module/orva_directories_py.hpp"
#include "module/orva_write_py.hpp"
#include "module/payload_decoder_py.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_payload_entries(entry_table& table) {
    table.add(function_slot::encode_file_tensors, [](py::module_& m) {
        // The sixth argument may be left out and is then 1; all six are positional only.
        m.def("encode_file_tensors", &encode_tensors_from_descriptions, py::arg("arg0"), py::arg("arg1"),
              py::arg("arg2"), py::arg("arg3"), py::arg("arg4"), py::arg("arg5") = 1u, py::pos_only());
    });
    table.add(function_slot::decode_payload_fd, [](py::module_& m) {
        // The template pairs the tensor checksum check with the tensor decoder, and the helper
        // supplies the callable that Python sees.
        m.def("decode_payload_fd", stored_payload_entry<require_tensor_checksum_size, decode_payload_fd>());
    });
    table.add(function_slot::decode_chunks_fd,
              [](py::module_& m) { m.def("decode_chunks_fd", &decode_chunks_from_descriptions); });
    table.add(function_slot::read_checked_payload_fd, [](py::module_& m) {
        m.def("read_checked_payload_fd",
              [](int fd, const std::string& label, const std::string& name, std::uint64_t payload_offset,
                 std::uint64_t nbytes, std::uint32_t checksum_type, const py::bytes& checksum, std::uint64_t dst_ptr) {
                  // This entry has a single size, so nbytes fills two fields in a row, and the
                  // three fields after them are zero. The initialiser is positional, so reordering
                  // the members of stored_payload would silently change what these values mean.
                  const stored_payload payload{payload_offset, nbytes, nbytes, 0, 0, 0, checksum_type,
                                               checksum_field_of(checksum, require_tensor_checksum_size)};
                  // Released only after the checksum has been converted, because a py::bytes
                  // object may be read only with the lock held. From here on only C++ values are
                  // used.
                  py::gil_scoped_release release;
                  read_checked_payload(fd, label, name, payload, dst_ptr);
              });
    });
    table.add(function_slot::verify_payload_fd, [](py::module_& m) {
        m.def("verify_payload_fd",
              [](int fd, const std::string& label, const std::string& name, std::uint64_t payload_offset,
                 std::uint64_t nbytes, std::uint32_t checksum_type, const py::bytes& checksum) {
                  // The conversion is given the tensor size check, so a checksum of the wrong
                  // length is refused before the file is read.
                  const checksum_field expected = checksum_field_of(checksum, require_tensor_checksum_size);
                  py::gil_scoped_release release;
                  verify_stored_range(fd, payload_offset, nbytes, checksum_type, expected, label, name);
              });
    });
    table.add(function_slot::verify_payload_buffer, [](py::module_& m) {
        m.def("verify_payload_buffer",
              [](std::uint64_t address, const std::string& label, const std::string& name, std::uint64_t nbytes,
                 std::uint32_t checksum_type, const py::bytes& checksum) {
                  const checksum_field expected = checksum_field_of(checksum, require_tensor_checksum_size);
                  // Address 0 is refused only when there are bytes to read: (0, 16) fails here,
                  // while (0, 0) goes on to the verification as an empty payload.
                  if (address == 0 && nbytes != 0) fail("ORVA payload address is null");
                  py::gil_scoped_release release;
                  // The lock is free during this call, so the caller must keep the memory alive
                  // and unchanged until it returns.
                  verify_stored_bytes(reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address)),
                                      static_cast<std::size_t>(nbytes), checksum_type, expected, label, name,
                                      "payload");
              });
    });
}

}  // namespace orvatensors::binding
