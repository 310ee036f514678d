#pragma once
// PEM certificates read into owned OpenSSL objects, and the printed forms of
// certificate names and validity times.
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "integrity/openssl_owner.hpp"

namespace orvatensors {

inline void free_certificate_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

using bio_owner = openssl_owner<BIO, BIO_free_all>;
using x509_owner = openssl_owner<X509, X509_free>;
using x509_stack_owner = openssl_owner<STACK_OF(X509), free_certificate_stack>;

// A read-only memory BIO over text, which must outlive it.
bio_owner memory_bio(std::string_view text);

// The next PEM certificate of bio, or null with OpenSSL's reason queued.
// Encrypted PEM is refused rather than asking the terminal for a password.
x509_owner read_pem_certificate(BIO* bio);

// Every certificate of text ("what" names the text in messages, e.g.
// "trusted roots"); empty text gives an empty stack, text with none throws.
x509_stack_owner read_pem_certificates(std::string_view text, std::string_view what);

// RFC 2253 form; a null name gives "".
std::string name_to_text(const X509_NAME* name);

// As ASN1_TIME_print writes it: "Jan  2 03:04:05 2030 GMT".
std::string time_to_text(const ASN1_TIME* time);

}  // namespace orvatensors
