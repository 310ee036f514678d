/*
 * Exercises the signing code at its edges: feeding a file to a sink in blocks, wording a failed
 * certificate chain, and reporting a leaf certificate that cannot be parsed. The file tests use
 * in-memory files and record each piece handed over, so both content and block sizes can be
 * compared. The parsing tests look at the exception text and at OpenSSL's error queue, which is
 * kept per thread and outlives a call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>
#include <unistd.h>

#include "test_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_descriptor.hpp"

#include "signing/x509_verify.hpp"

using namespace orvatensors;

namespace {

std::string leaf_parse_message(const std::string& leaf_pem) {
    return message_of([&] { verify_x509_signature(leaf_pem, "", "", "data", "sig", "sha256-ecdsa"); });
}

// What feed_file_bytes hands on: the pieces, and their sizes.
struct fed_bytes {
    std::string bytes;
    std::vector<std::size_t> pieces;
};

// The sink returns true to ask for more. With stop_after 1 it returns false on the first piece,
// since 1 < 1 fails; the default never stops a file early.
fed_bytes feed(int fd, std::uint64_t block, std::size_t stop_after = SIZE_MAX) {
    fed_bytes fed;
    feed_file_bytes(fd, "signed.bin", block, [&](const std::uint8_t* bytes, std::size_t n) {
        fed.bytes.append(reinterpret_cast<const char*>(bytes), n);
        fed.pieces.push_back(n);
        return fed.pieces.size() < stop_after;
    });
    return fed;
}

// pwrite leaves the file offset at 0, and a short write counts as failure. The caller owns the
// descriptor, and the file vanishes when it is closed.
unique_fd memory_file(const std::string& bytes) {
    unique_fd fd(memfd_create("orva-signed", 0));
    if (!fd || pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("memfd");
    return fd;
}

}  // namespace

TEST(SignedFileBytes, WholeFileInBlocksWhateverTheOffset) {
    std::string bytes;
    // The values repeat every 256 bytes, which does not divide 1000, so swapped or repeated blocks
    // would change the result.
    for (int i = 0; i < 2500; ++i) bytes += static_cast<char>(i * 7);
    unique_fd fd = memory_file(bytes);
    ASSERT_EQ(lseek(fd.get(), 100, SEEK_SET), 100);
    fed_bytes fed = feed(fd.get(), 1000);
    EXPECT_EQ(fed.bytes, bytes);
    EXPECT_EQ(fed.pieces, (std::vector<std::size_t>{1000, 1000, 500}));
    // The offset is still 100 although the feed began at byte 0, so the caller's position
    // survives.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 100);
    EXPECT_EQ(feed(fd.get(), 1250).pieces, (std::vector<std::size_t>{1250, 1250}));  // ends on a block boundary
    EXPECT_EQ(feed(fd.get(), 1000, 1).pieces, (std::vector<std::size_t>{1000}));     // the sink stops it
    // The temporary descriptor stays open until the full expression ends, after feed has returned.
    EXPECT_TRUE(feed(memory_file("").get(), 1000).pieces.empty());
}

TEST(SignedFileBytes, ReadFailureNamesTheFileAndTheReason) {
    // Linux lets a directory be opened read-only but fails the read with EISDIR, which gives a
    // real read error.
    unique_fd directory(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    EXPECT_EQ(message_of([&] { feed(directory.get(), 1000); }),
              "signed.bin: failed to read signed file: Is a directory");
    EXPECT_EQ(message_of([&] { feed(-1, 1000); }), "signed.bin: failed to read signed file: Bad file descriptor");
}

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
    // OpenSSL hands out the oldest queued error first, so without clearing, this one would be
    // reported as the reason.
    ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
    std::string message = leaf_parse_message("no certificate here");
    EXPECT_EQ(message.rfind("failed to parse leaf certificate PEM: error:", 0), 0u) << message;
    EXPECT_NE(message.find("no start line"), std::string::npos) << message;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SignatureVerification, EncryptedPemIsRefusedWithoutAskingForAPassword) {
    // The encryption headers make OpenSSL ask for a password before it decodes the body, and its
    // default callback would prompt on the terminal and stall the test.
    std::string pem = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
                      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END CERTIFICATE-----\n";
    std::string message = leaf_parse_message(pem);
    EXPECT_NE(message.find("bad password read"), std::string::npos) << message;
}
