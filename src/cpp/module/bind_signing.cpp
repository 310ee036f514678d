/*
 * Exposes X.509 signature verification over bytes in memory or over a file's contents, and turns
 * either verdict into a Python dict. The in-memory entry passes views of the caller's bytes
 * objects. The file entry passes a source function instead, which pushes the file through a sink
 * supplied by the verifier. Both entries end in verdict_dict, so their results have the same
 * shape.
 */
#include <string>
#include <string_view>

#include "integrity/checksum.hpp"
#include "module/registry.hpp"
#include "signing/x509_verify.hpp"

namespace orvatensors::binding {
namespace {

// Keys in their fixed order; the policy reason only when the policy failed.
py::dict verdict_dict(const signature_verdict& verdict) {
    // The fields are copied as the verifier set them; nothing here derives one from another, so a
    // failed check shows up as values in the dict, not as an exception from this function.
    py::dict d;
    d["trusted"] = py::bool_(verdict.trusted);
    d["chain_trusted"] = py::bool_(verdict.chain_trusted);
    d["certificate_policy_valid"] = py::bool_(verdict.certificate_policy_valid);
    d["signature_valid"] = py::bool_(verdict.signature_valid);
    d["risk"] = py::str(verdict.risk);
    d["subject"] = py::str(verdict.subject);
    d["issuer"] = py::str(verdict.issuer);
    d["not_before"] = py::str(verdict.not_before);
    d["not_after"] = py::str(verdict.not_after);
    d["chain_error"] = py::str(verdict.chain_error);
    d["signature_error"] = py::str(verdict.signature_error);
    // Python code must test for this key before reading it, since it is absent when the optional
    // is empty.
    if (verdict.certificate_policy_error) d["certificate_policy_error"] = py::str(*verdict.certificate_policy_error);
    return d;
}

}  // namespace

void add_signing_entries(entry_table& table) {
    table.add(function_slot::verify_x509_signature, [](py::module_& m) {
        m.def("verify_x509_signature",
              [](const std::string& leaf_pem, const std::string& chain_pem, const std::string& roots_pem,
                 const py::bytes& data, const py::bytes& signature, const std::string& algorithm) {
                  // The views point into the Python bytes objects without copying; they stay valid
                  // because the call's arguments keep those objects alive until it returns.
                  return verdict_dict(verify_x509_signature(leaf_pem, chain_pem, roots_pem, std::string_view(data),
                                                            std::string_view(signature), algorithm));
              });
    });
    table.add(function_slot::verify_x509_signature_fd, [](py::module_& m) {
        m.def("verify_x509_signature_fd",
              [](const std::string& leaf_pem, const std::string& chain_pem, const std::string& roots_pem, int fd,
                 const std::string& label, const py::bytes& signature, const std::string& algorithm) {
                  // Only the reads and the digest run without the interpreter
                  // lock: they touch no Python object.
                  const signed_bytes_source file = [fd, &label](const signed_bytes_sink& sink) {
                      // The guard covers one run of the source and takes the lock back when it
                      // ends, including when a read throws. The sink runs inside this scope, so it
                      // must not touch Python objects either.
                      py::gil_scoped_release release;
                      feed_file_bytes(fd, label, checksum_block_bytes, sink);
                  };
                  // The source holds label by reference, so it may be used only during this call.
                  // The dict is built after the verifier returns, with the lock held.
                  return verdict_dict(verify_x509_signature_over(leaf_pem, chain_pem, roots_pem, file,
                                                                 std::string_view(signature), algorithm));
              });
    });
}

}  // namespace orvatensors::binding
