#include "signing/x509_verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/failure.hpp"
#include "common/positioned_io.hpp"
#include "integrity/checksum.hpp"
#include "integrity/openssl_owner.hpp"
#include "signing/x509_parse.hpp"

namespace orvatensors {
namespace {

using store_owner = openssl_owner<X509_STORE, X509_STORE_free>;
using store_ctx_owner = openssl_owner<X509_STORE_CTX, X509_STORE_CTX_free>;

x509_owner read_leaf(std::string_view leaf_pem) {
    bio_owner bio = memory_bio(leaf_pem);
    x509_owner leaf = read_pem_certificate(bio.get());
    if (!leaf) fail("failed to parse leaf certificate PEM: " + openssl_error_text());
    return leaf;
}

// Only the supplied roots: no default paths, no system store.
store_owner trust_store(STACK_OF(X509) * roots) {
    store_owner store(X509_STORE_new());
    if (!store) fail("OpenSSL X509_STORE_new failed: " + openssl_error_text());
    for (int i = 0; i < sk_X509_num(roots); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) == 1) continue;
        unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_X509 && ERR_GET_REASON(last) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            ERR_clear_error();  // a root supplied twice counts once
            continue;
        }
        fail("failed to add trusted root certificate: " + openssl_error_text());
    }
    return store;
}

// OpenSSL's security level 2: no certificate signed with MD5 or SHA-1, no
// RSA, DSA or DH key under 2048 bits and no EC key under 224 bits anywhere in
// the chain. Without it, plain verification accepts any of them.
constexpr int chain_security_level = 2;

// An intermediate whose extended key usage names other purposes only (a TLS
// server CA, say) has not been allowed to vouch for code signers; one without
// the extension is unrestricted. The trust anchor and the leaf are judged
// elsewhere.
bool intermediates_allow_code_signing(STACK_OF(X509) * chain) {
    for (int i = 1; i + 1 < sk_X509_num(chain); ++i) {
        const std::uint32_t extended = X509_get_extended_key_usage(sk_X509_value(chain, i));
        if (extended != UINT32_MAX && (extended & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return false;
    }
    return true;
}

// Why the chain does not hold: OpenSSL's verification error code (0 when it
// recorded none), or nothing when it holds.
std::optional<int> chain_failure(X509_STORE_CTX* ctx) {
    if (X509_verify_cert(ctx) != 1) return X509_STORE_CTX_get_error(ctx);
    if (!intermediates_allow_code_signing(X509_STORE_CTX_get0_chain(ctx))) return X509_V_ERR_INVALID_PURPOSE;
    return std::nullopt;
}

void check_chain(signature_verdict& verdict, X509_STORE* store, X509* leaf, STACK_OF(X509) * intermediates) {
    store_ctx_owner ctx(X509_STORE_CTX_new());
    if (!ctx) fail("OpenSSL X509_STORE_CTX_new failed: " + openssl_error_text());
    if (X509_STORE_CTX_init(ctx.get(), store, leaf, intermediates) != 1)
        fail("OpenSSL X509_STORE_CTX_init failed: " + openssl_error_text());
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), chain_security_level);
    if (std::optional<int> code = chain_failure(ctx.get())) {
        verdict.risk = chain_failure_risk(*code);
        verdict.chain_error = chain_failure_text(*code);
    } else {
        verdict.chain_trusted = true;
    }
    ERR_clear_error();
}

std::optional<std::string> policy_failure(X509* leaf) {
    std::uint32_t key_usage = X509_get_key_usage(leaf);
    if (key_usage == UINT32_MAX || (key_usage & KU_DIGITAL_SIGNATURE) == 0)
        return "leaf certificate must include keyUsage=digitalSignature";
    std::uint32_t extended = X509_get_extended_key_usage(leaf);
    if (extended == UINT32_MAX || (extended & XKU_CODE_SIGN) == 0)
        return "leaf certificate must include extendedKeyUsage=codeSigning";
    return std::nullopt;
}

std::optional<std::string> configure_algorithm(EVP_PKEY_CTX* key_ctx, int key_type, std::string_view algorithm) {
    if (algorithm == "sha256-rsa-pss") {
        if (key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_RSA_PSS)
            return "signature algorithm requires an RSA public key";
        // The salt is as long as the digest: 32 bytes.
        if (EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(key_ctx, EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(key_ctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
            return "OpenSSL RSA-PSS parameter setup failed: " + openssl_error_text();
        return std::nullopt;
    }
    if (algorithm == "sha256-rsa-pkcs1" || algorithm == "sha256-rsa") {
        if (key_type != EVP_PKEY_RSA) return "signature algorithm requires an RSA public key";
        if (EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) <= 0)
            return "OpenSSL RSA PKCS#1 parameter setup failed: " + openssl_error_text();
        return std::nullopt;
    }
    if (algorithm == "sha256-ecdsa") {
        if (key_type != EVP_PKEY_EC) return "signature algorithm requires an EC public key";
        return std::nullopt;  // the signature is the DER-encoded ECDSA value
    }
    return "unsupported signature algorithm: " + std::string(algorithm);
}

// The reason the signature does not verify, or nothing when it does.
std::optional<std::string> signature_failure(X509* leaf, const signed_bytes_source& source, std::string_view signature,
                                             std::string_view algorithm) {
    pkey_owner key(X509_get_pubkey(leaf));
    if (!key) return "leaf certificate has no public key";
    md_ctx_owner ctx(EVP_MD_CTX_new());
    if (!ctx) return "OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text();
    EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
    if (EVP_DigestVerifyInit(ctx.get(), &key_ctx, EVP_sha256(), nullptr, key.get()) != 1)
        return "OpenSSL EVP_DigestVerifyInit failed: " + openssl_error_text();
    if (auto failure = configure_algorithm(key_ctx, EVP_PKEY_base_id(key.get()), algorithm)) return failure;
    std::optional<std::string> update_failure;
    source([&](const std::uint8_t* bytes, std::size_t n) {
        if (EVP_DigestVerifyUpdate(ctx.get(), bytes, n) == 1) return true;
        update_failure = "OpenSSL EVP_DigestVerifyUpdate failed: " + openssl_error_text();
        return false;
    });
    if (update_failure) return update_failure;
    int result = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size());
    if (result == 1) return std::nullopt;
    if (result == 0) return "signature mismatch";
    return "OpenSSL EVP_DigestVerifyFinal failed: " + openssl_error_text();
}

}  // namespace

std::string chain_failure_risk(int error_code) {
    switch (error_code) {
        case X509_V_ERR_CERT_NOT_YET_VALID: return "not_yet_valid";
        case X509_V_ERR_CERT_HAS_EXPIRED: return "expired";
        default:  // code 0 too: a chain without a recorded reason is still not trusted
            return "untrusted_issuer";
    }
}

std::string chain_failure_text(int error_code) {
    const char* text = X509_verify_cert_error_string(error_code);
    return text != nullptr && *text != '\0' ? text : "certificate chain validation failed";
}

signature_verdict verify_x509_signature_over(std::string_view leaf_pem, std::string_view chain_pem,
                                             std::string_view roots_pem, const signed_bytes_source& source,
                                             std::string_view signature, std::string_view algorithm) {
    // Each reason must come from its own step, never from an error an earlier
    // call or another library left queued on this thread; so the queue is
    // emptied on entry and after every step whose failure becomes a result.
    ERR_clear_error();
    x509_owner leaf = read_leaf(leaf_pem);
    x509_stack_owner intermediates = read_pem_certificates(chain_pem, "intermediate chain");
    x509_stack_owner roots = read_pem_certificates(roots_pem, "trusted roots");

    signature_verdict verdict;
    verdict.subject = name_to_text(X509_get_subject_name(leaf.get()));
    verdict.issuer = name_to_text(X509_get_issuer_name(leaf.get()));
    verdict.not_before = time_to_text(X509_get0_notBefore(leaf.get()));
    verdict.not_after = time_to_text(X509_get0_notAfter(leaf.get()));
    if (sk_X509_num(roots.get()) == 0) {
        verdict.chain_error = "no trusted root certificates supplied";
        return verdict;
    }

    store_owner store = trust_store(roots.get());
    check_chain(verdict, store.get(), leaf.get(), intermediates.get());

    std::optional<std::string> policy = policy_failure(leaf.get());
    ERR_clear_error();
    verdict.certificate_policy_valid = !policy;
    if (policy) {
        verdict.risk = "certificate_policy_invalid";
        verdict.certificate_policy_error = std::move(policy);
    }

    std::optional<std::string> signature_problem = signature_failure(leaf.get(), source, signature, algorithm);
    ERR_clear_error();
    verdict.signature_valid = !signature_problem;
    if (signature_problem) {
        verdict.risk = "signature_invalid";
        verdict.signature_error = std::move(*signature_problem);
    }

    verdict.trusted = verdict.chain_trusted && verdict.certificate_policy_valid && verdict.signature_valid;
    if (verdict.trusted) verdict.risk = "trusted";
    return verdict;
}

signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view chain_pem,
                                        std::string_view roots_pem, std::string_view data, std::string_view signature,
                                        std::string_view algorithm) {
    const signed_bytes_source whole = [data](const signed_bytes_sink& sink) {
        sink(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    };
    return verify_x509_signature_over(leaf_pem, chain_pem, roots_pem, whole, signature, algorithm);
}

void feed_file_bytes(int fd, std::string_view label, std::uint64_t block_bytes, const signed_bytes_sink& sink) {
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes);
    for (std::uint64_t offset = 0;; offset += block_bytes) {
        positioned_read_result got = read_at_most(fd, block.get(), block_bytes, offset);
        if (got.error != 0)
            fail_labelled(label, "failed to read signed file: " + std::generic_category().message(got.error));
        if (got.bytes > 0 && !sink(block.get(), got.bytes)) return;
        if (got.bytes < block_bytes) return;  // the end of the file
    }
}

}  // namespace orvatensors
