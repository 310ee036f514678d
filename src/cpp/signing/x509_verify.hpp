#pragma once
// Verification of a detached signature against the signer's X.509
// certificate, a chain of intermediates and the caller's trusted roots.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvatensors {

// The verdict, one flag per check with its reason, before any Python object.
struct signature_verdict {
    bool trusted = false;                   // chain, policy and signature all hold
    bool chain_trusted = false;             // verified up to a supplied root
    bool certificate_policy_valid = false;  // the signer may sign code
    bool signature_valid = false;
    std::string risk = "untrusted_issuer";  // one-word summary
    std::string subject;
    std::string issuer;
    std::string not_before;
    std::string not_after;
    std::string chain_error;
    std::string signature_error;
    std::optional<std::string> certificate_policy_error;  // set only when the policy fails
};

// Checks chain, policy and signature separately and reports each. The chain
// holds only at OpenSSL's security level 2 (no MD5 or SHA-1 signatures, no
// RSA or DSA key under 2048 bits) and with intermediates whose extended key
// usage, if any, allows code signing. Throws std::runtime_error only for
// input that does not parse and for OpenSSL failures that stop the chain
// check from being set up.
// algorithm: "sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-rsa" or "sha256-ecdsa".
signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view chain_pem,
                                        std::string_view roots_pem, std::string_view data, std::string_view signature,
                                        std::string_view algorithm);

// The signed bytes in pieces: a source hands each piece, in order, to the
// sink and stops early when the sink returns false. A source that cannot
// produce its bytes throws.
using signed_bytes_sink = std::function<bool(const std::uint8_t* bytes, std::size_t n)>;
using signed_bytes_source = std::function<void(const signed_bytes_sink& sink)>;

// The same verdict over the bytes the source produces. The source runs only
// when the signature is examined, after the chain and the policy.
signature_verdict verify_x509_signature_over(std::string_view leaf_pem, std::string_view chain_pem,
                                             std::string_view roots_pem, const signed_bytes_source& source,
                                             std::string_view signature, std::string_view algorithm);

// Hands the bytes of fd from offset 0 to its end to the sink, a block of
// block_bytes at a time, read with positioned reads (the file offset is left
// alone). A read that fails throws "<label>: failed to read signed file: "
// and the system's reason.
void feed_file_bytes(int fd, std::string_view label, std::uint64_t block_bytes, const signed_bytes_sink& sink);

// The risk word and the reason of a chain that did not verify, from
// OpenSSL's verification error code. The risk word is never "trusted".
std::string chain_failure_risk(int error_code);
std::string chain_failure_text(int error_code);

}  // namespace orvatensors
