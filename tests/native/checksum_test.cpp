/*
 * Checks the CRC-32 and SHA-256 helpers, the rules for a stored checksum field, exact positioned
 * reads and the OpenSSL error text. The CRC under test is compared with a slow bit-by-bit one
 * written here, and digests of file ranges with digests of the same bytes in memory, which a
 * temporary file holds while the test runs. Refusals are compared by their full text through
 * message_of, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <unistd.h>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/format.hpp"
#include "integrity/checksum.hpp"

using namespace orvatensors;

namespace {

// Reference CRC-32: starts from all ones, takes each byte from its low bit up and complements the
// result. Empty data gives ~0xFFFFFFFF = 0, which agrees with crc32_update over no bytes from 0.
std::uint32_t bitwise_crc32(const std::vector<std::uint8_t>& data) {
    std::uint32_t r = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        r ^= b;
        // The bit about to be shifted out decides the step: if it is 1, the reflected polynomial
        // is XORed in after the shift.
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
    }
    return ~r;
}

class temp_file {
public:
    explicit temp_file(const std::vector<std::uint8_t>& bytes) {
        // mkstemp overwrites the X characters in place, so the template must be a writable array
        // and path_ can take the name only after the call.
        char name[] = "/tmp/orva-checksum-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("temp file");
    }
    // The descriptor closes here, so the object must outlive every use of fd().
    ~temp_file() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace

TEST(Crc32, CheckValueEmptyAndPieces) {
    const char digits[] = "123456789";
    EXPECT_EQ(crc32_update(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, digits, 0), 0u);
    // Any split point, across the 16-byte step of the loop, gives the same value.
    std::vector<std::uint8_t> data(1000);
    // 131 is odd, so the bytes run through all 256 values before they repeat.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint32_t whole = bitwise_crc32(data);
    EXPECT_EQ(crc32_update(0, data.data(), data.size()), whole);
    // The CRC of the first piece is the start value for the second. A split of 1 or 999 leaves one
    // of the two calls a single byte.
    for (std::size_t split : {1u, 15u, 16u, 17u, 500u, 999u})
        EXPECT_EQ(crc32_update(crc32_update(0, data.data(), split), data.data() + split, data.size() - split), whole)
            << split;
}

TEST(Crc32, EveryLengthAndAlignmentMatchesTheBitwiseDefinition) {
    std::vector<std::uint8_t> data(4096 + 64);
    std::uint32_t seed = 12345;
    for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (std::size_t offset : {0u, 1u, 7u}) {
        for (std::size_t length = 0; length <= 300; ++length) {
            // The copy starts at its own allocation, while the second check reads the same bytes
            // in place at offset 0, 1 or 7, so a difference between the two points at alignment.
            std::vector<std::uint8_t> piece(data.begin() + offset, data.begin() + offset + length);
            ASSERT_EQ(crc32_update(0, piece.data() + 0, length), bitwise_crc32(piece)) << offset << " " << length;
            ASSERT_EQ(crc32_update(0, data.data() + offset, length), bitwise_crc32(piece)) << offset << " " << length;
        }
    }
    // 4133 bytes make 258 steps of 16 with 5 bytes left over.
    std::vector<std::uint8_t> big(data.begin(), data.begin() + 4096 + 37);
    EXPECT_EQ(crc32_update(0, big.data(), big.size()), bitwise_crc32(big));
}

TEST(ChecksumField, Rules) {
    checksum_field field{};
    EXPECT_NO_THROW(validate_checksum_field(0, field.data(), "f", "tensor w"));
    // One nonzero byte is enough to break type 0, yet the same field is valid for type 1, which
    // may use bytes 0 to 3.
    field[0] = 0x26;
    EXPECT_EQ(message_of([&] { validate_checksum_field(0, field.data(), "f", "tensor w"); }),
              "f: checksum-less tensor w must use a zero checksum field");
    EXPECT_NO_THROW(validate_checksum_field(1, field.data(), "f", "tensor w"));
    field[4] = 1;
    EXPECT_EQ(message_of([&] { validate_checksum_field(1, field.data(), "f", "tensor w"); }),
              "f: CRC32 tensor w checksum must use only the first 4 bytes");
    field.fill(0xFF);
    EXPECT_NO_THROW(validate_checksum_field(2, field.data(), "f", "DIDIRE entry"));
    // 3 and -1 lie just outside the known types 0 to 2.
    for (std::int32_t type : {3, -1})
        EXPECT_EQ(message_of([&] { validate_checksum_field(type, field.data(), "f", "DIDIRE entry"); }),
                  "f: DIDIRE entry uses unknown checksum type");
}

TEST(ChecksumField, Produced) {
    const char digits[] = "123456789";
    checksum_field crc = make_checksum_field(value_of(checksum_kind::crc32), digits, 9);
    // The CRC 0xCBF43926 is stored low byte first, and the rest of the field must stay zero or
    // validation would refuse it.
    EXPECT_EQ(crc[0], 0x26);
    EXPECT_EQ(crc[1], 0x39);
    EXPECT_EQ(crc[2], 0xF4);
    EXPECT_EQ(crc[3], 0xCB);
    for (std::size_t i = 4; i < crc.size(); ++i) EXPECT_EQ(crc[i], 0);
    EXPECT_EQ(make_checksum_field(value_of(checksum_kind::none), digits, 9), checksum_field{});
    sha256_digest sha = sha256_buffer(digits, 9);
    checksum_field sha_field = make_checksum_field(value_of(checksum_kind::sha256), digits, 9);
    EXPECT_TRUE(std::equal(sha.begin(), sha.end(), sha_field.begin()));
    EXPECT_EQ(sha[0], 0x15);  // 15e2b0d3c33891eb...
    EXPECT_EQ(sha[31], 0x25);
}

TEST(ReadExactAt, ShortFileAndZeroLength) {
    temp_file file({1, 2, 3, 4, 5});
    std::uint8_t out[8] = {};
    read_exact_at(file.fd(), 1, out, 4, "x");
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[3], 5);
    // A read of no bytes succeeds even at offset 99 of a 5-byte file, while 4 bytes from offset 2
    // would need a sixth byte and fail.
    read_exact_at(file.fd(), 99, out, 0, "x");
    EXPECT_EQ(message_of([&] { read_exact_at(file.fd(), 2, out, 4, "x"); }), "x: failed to read ORVA tensor payload");
    EXPECT_EQ(message_of([&] { read_exact_at(-1, 0, out, 1, "x"); }), "x: failed to read ORVA tensor payload");
}

TEST(Sha256FileRange, MatchesBufferAcrossBlocks) {
    std::vector<std::uint8_t> data(checksum_block_bytes + 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    temp_file file(data);
    EXPECT_EQ(sha256_file_range(file.fd(), "x", 1, data.size() - 1), sha256_buffer(data.data() + 1, data.size() - 1));
    EXPECT_EQ(sha256_file_range(file.fd(), "x", 0, 0), sha256_buffer(nullptr, 0));
    // Starting at 2 with the full size as length asks for two bytes past the end.
    EXPECT_EQ(message_of([&] { sha256_file_range(file.fd(), "x", 2, data.size()); }),
              "x: failed to read ORVA tensor payload");
}

TEST(Sha256FileRange, BlocksReadAheadInTurnAndAShortFileFailsLate) {
    // More than twice the blocks of the ring the read-ahead takes turns with,
    // digested slower (SHA-256) and faster (CRC-32) than they are read.
    std::vector<std::uint8_t> data(20 * checksum_block_bytes + 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 13));
    temp_file file(data);
    EXPECT_EQ(sha256_file_range(file.fd(), "x", 0, data.size()), sha256_buffer(data.data(), data.size()));
    // The last argument here is the file size, not a length as in sha256_file_range: the result
    // covers the bytes from 5 to the end.
    EXPECT_EQ(payload_crc32_fd(file.fd(), "x", 5, data.size()), crc32_update(0, data.data() + 5, data.size() - 5));
    // The file ends in the 21st block of 24.
    EXPECT_EQ(message_of([&] { sha256_file_range(file.fd(), "x", 0, 24 * checksum_block_bytes); }),
              "x: failed to read ORVA tensor payload");
}

TEST(Sha256FileRange, ManyRangesAtOnceReadByTheirCallersAsReadersStepAside) {
    // More ranges at once than half the cores: readers started early stop
    // reading ahead as the later ranges open, mid-range.
    std::vector<std::uint8_t> data(12 * checksum_block_bytes + 5);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 11));
    temp_file file(data);
    const sha256_digest expected = sha256_buffer(data.data(), data.size());
    // hardware_concurrency may return 0, so at least 2 is assumed; 8 cores give 18 ranges.
    const unsigned ranges = 2 * std::max(2u, std::thread::hardware_concurrency()) + 2;
    std::vector<sha256_digest> got(ranges);
    std::vector<std::thread> threads;
    threads.reserve(ranges);
    // r is captured by value because the loop changes it. Each thread writes only its own element
    // of the presized vector, so no lock is needed, and the results are read after the joins.
    for (unsigned r = 0; r < ranges; ++r)
        threads.emplace_back([&, r] { got[r] = sha256_file_range(file.fd(), "x", 0, data.size()); });
    for (std::thread& t : threads) t.join();
    for (const sha256_digest& digest : got) EXPECT_EQ(digest, expected);
}

TEST(OpensslErrorText, EmptyQueue) { EXPECT_EQ(openssl_error_text(), "unknown OpenSSL error"); }

// The oldest error names the failure; the rest of the queue must not become
// the reason of a later message.
TEST(OpensslErrorText, OldestErrorAndTheQueueEmptied) {
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    EXPECT_NE(openssl_error_text().find("bad decrypt"), std::string::npos);
    // ERR_peek_error gives 0 only for an empty queue, so the newer PEM error must be gone as well,
    // not just the one reported.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(openssl_error_text(), "unknown OpenSSL error");
}
