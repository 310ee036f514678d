#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "test_support.hpp"

#include <string>

#include "signing/x509_verify.hpp"

using namespace orvatensors;

namespace {

std::string leaf_parse_message(const std::string& leaf_pem) {
    return message_of([&] { verify_x509_signature(leaf_pem, "", "", "data", "sig", "sha256-ecdsa"); });
}

}  // namespace

// OpenSSL 3 never reports a failed chain with code 0 (it substitutes
// X509_V_ERR_UNSPECIFIED), so the mapping is checked on its own: a chain that
// did not verify must never read "trusted", whatever the code.
TEST(ChainFailure, RiskWordIsNeverTrusted) {
    EXPECT_EQ(chain_failure_risk(X509_V_OK), "untrusted_issuer");
    EXPECT_EQ(chain_failure_risk(X509_V_ERR_UNSPECIFIED), "untrusted_issuer");
    EXPECT_EQ(chain_failure_risk(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), "untrusted_issuer");
    EXPECT_EQ(chain_failure_risk(X509_V_ERR_CERT_NOT_YET_VALID), "not_yet_valid");
    EXPECT_EQ(chain_failure_risk(X509_V_ERR_CERT_HAS_EXPIRED), "expired");
    EXPECT_EQ(chain_failure_text(X509_V_ERR_CERT_HAS_EXPIRED), "certificate has expired");
}

TEST(SignatureVerification, ReasonIsNotAnErrorLeftQueuedBeforeTheCall) {
    ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
    std::string message = leaf_parse_message("no certificate here");
    EXPECT_EQ(message.rfind("failed to parse leaf certificate PEM: error:", 0), 0u) << message;
    EXPECT_NE(message.find("no start line"), std::string::npos) << message;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SignatureVerification, EncryptedPemIsRefusedWithoutAskingForAPassword) {
    std::string pem = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
                      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END CERTIFICATE-----\n";
    std::string message = leaf_parse_message(pem);
    EXPECT_NE(message.find("bad password read"), std::string::npos) << message;
}
