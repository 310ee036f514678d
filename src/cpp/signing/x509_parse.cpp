/*
 * Turns PEM text into owned OpenSSL certificates, and certificate names and times into strings.
 * Both directions pass through memory BIOs: parsing reads from one laid over the caller's text,
 * printing fills a fresh one and copies its contents out. Failures throw, except in the
 * single-certificate read, which returns null so that the loop over a bundle can end on it.
 */
#include "signing/x509_parse.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <stdexcept>

#include "common/failure.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {
namespace {

// Certificates carry no secret; a PEM block that asks for a password is not
// one we can read, and must never make the process prompt for one.
int refuse_password(char*, int, int, void*) { return -1; }

std::string written_text(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied before the caller's BIO
    // is freed.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bio_owner new_text_bio() {
    bio_owner bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("OpenSSL BIO_new failed: " + openssl_error_text());
    return bio;
}

}  // namespace

bio_owner memory_bio(std::string_view text) {
    // The length is passed as an int, and OpenSSL takes a negative one to mean NUL-terminated
    // text, so an oversized view must be stopped before the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        fail("OpenSSL BIO_new_mem_buf failed: PEM text of " + std::to_string(text.size()) +
             " bytes is longer than a memory BIO holds");
    bio_owner bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) fail("OpenSSL BIO_new_mem_buf failed: " + openssl_error_text());
    return bio;
}

x509_owner read_pem_certificate(BIO* bio) {
    return x509_owner(PEM_read_bio_X509(bio, nullptr, refuse_password, nullptr));
}

x509_stack_owner read_pem_certificates(std::string_view text, std::string_view what) {
    x509_stack_owner stack(sk_X509_new_null());
    if (!stack) fail("failed to allocate " + std::string(what) + " certificate stack");
    // Returns before the count check below, which would treat zero certificates as a parse
    // failure.
    if (text.empty()) return stack;
    bio_owner bio = memory_bio(text);
    // Each read moves the BIO past one certificate, so a text with two takes three reads, the last
    // giving null.
    while (x509_owner certificate = read_pem_certificate(bio.get())) {
        X509* added = certificate.release();  // the stack owns it from here
        if (sk_X509_push(stack.get(), added) <= 0) {
            // A failed push takes no ownership, and the owner has already let go, so it is freed
            // by hand.
            X509_free(added);
            fail("failed to append " + std::string(what) + " certificate");
        }
    }
    if (sk_X509_num(stack.get()) == 0)
        fail("failed to parse " + std::string(what) + " certificate PEM: " + openssl_error_text());
    ERR_clear_error();  // the read that ended the loop queued "no start line"
    return stack;
}

std::string name_to_text(const X509_NAME* name) {
    if (name == nullptr) return "";
    bio_owner bio = new_text_bio();
    // With these flags the result is a length or -1, so 0 for an empty name is no error.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        fail("OpenSSL X509_NAME_print_ex failed: " + openssl_error_text());
    return written_text(bio.get());
}

std::string time_to_text(const ASN1_TIME* time) {
    bio_owner bio = new_text_bio();
    if (ASN1_TIME_print(bio.get(), time) != 1) fail("OpenSSL ASN1_TIME_print failed: " + openssl_error_text());
    return written_text(bio.get());
}

}  // namespace orvatensors
