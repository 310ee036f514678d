/*
 * Covers chunk lists, threaded chunk decoding and the footer overlay. Chunk records are made by
 * plain_chunk, then either checked for gaps, overflow and shuffle size or decoded from a memory
 * file by several worker counts whose output and errors must agree. The footer test encodes a
 * trailer, reads it back and then breaks it in place.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/byte_source.hpp"
#include "container/chunk_decode.hpp"
#include "container/directories.hpp"
#include "container/file_io.hpp"
#include "container/footer_overlay.hpp"
#include "container/writer.hpp"

using namespace orvatensors;

namespace {

// Stored and logical positions and sizes are equal, and every field not set here stays zero,
// including the checksum type.
chunk_record plain_chunk(std::uint32_t id, std::uint64_t offset, std::uint64_t size, std::uint32_t flags = 0) {
    chunk_record c{};
    c.chunk_id = id;
    c.logical_offset = offset;
    c.logical_size = size;
    c.payload_offset = offset;
    c.stored_size = size;
    c.flags = flags;
    return c;
}

std::string validate(const std::vector<chunk_record>& chunks, std::uint64_t logical, std::uint32_t shuffle) {
    return message_of([&] { validate_chunk_list(chunks, logical, shuffle, "f", "t"); });
}

}  // namespace

TEST(ChunkList, TilesTheTensorExactly) {
    EXPECT_EQ(validate({}, 0, 0), "<no error>");
    // Flag bit 2 marks a byte-shuffled chunk, whose 4 bytes are a whole number of 4-byte elements.
    EXPECT_EQ(validate({plain_chunk(0, 0, 4), plain_chunk(1, 4, 4, 2)}, 8, 4), "<no error>");
    EXPECT_EQ(validate({}, 5, 0), "f: tensor t chunks do not cover logical tensor bytes");
    // The list is judged in the order given, not sorted: the first chunk starts at 4 where 0 is
    // expected.
    EXPECT_EQ(validate({plain_chunk(1, 4, 4), plain_chunk(0, 0, 4)}, 8, 0),
              "f: tensor t has non-contiguous chunk logical ranges");
    EXPECT_EQ(validate({plain_chunk(0, 0, 0)}, 0, 0), "f: tensor t has zero-sized chunk");
    // 4 + (UINT64_MAX - 3) is 2^64 and would wrap to 0.
    EXPECT_EQ(validate({plain_chunk(0, 0, 4), plain_chunk(1, 4, UINT64_MAX - 3)}, 8, 0),
              "f: tensor t chunk logical range overflows");
    // 6 bytes are not a multiple of the element size 4; in the next case the size is 0 while the
    // shuffle bit is set.
    EXPECT_EQ(validate({plain_chunk(0, 0, 6, 2)}, 6, 4), "f: tensor t chunk has incompatible shuffle size");
    EXPECT_EQ(validate({plain_chunk(0, 0, 8, 3)}, 8, 0), "f: tensor t chunk has incompatible shuffle size");
}

// Raw chunks of 64 KiB with CRCs, two of them damaged: every thread count
// gives the bytes and the message of a decode in order.
TEST(ChunkDecode, ThreadsAgreeWithTheOrderedDecode) {
    constexpr std::uint64_t chunk_bytes = 64u << 10;
    constexpr std::uint32_t count = 24;
    std::string stored;
    std::vector<chunk_record> chunks;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string piece(chunk_bytes, '\0');
        // Adding i gives each chunk different bytes, so chunks written to each other's places
        // would be noticed.
        for (std::uint64_t j = 0; j < chunk_bytes; ++j) piece[j] = static_cast<char>((j * 13 + i) & 0xFF);
        chunk_record c = plain_chunk(i, i * chunk_bytes, chunk_bytes);
        // The offset must be taken before the piece is appended below.
        c.payload_offset = stored.size();
        c.checksum_type = 1;
        c.checksum = make_checksum_field(1, piece.data(), piece.size());
        chunks.push_back(c);
        stored += piece;
    }
    unique_fd file(memfd_create("orva-chunks", 0));
    ASSERT_TRUE(file);
    write_all(file.get(), stored.data(), stored.size(), "memfd");

    for (unsigned workers : {1u, 2u, 5u}) {
        std::string out(stored.size(), '\0');
        // The destination is passed as a plain integer address, so out must already have its full
        // size and must not be resized during the decode.
        const auto dst = reinterpret_cast<std::uint64_t>(out.data());
        decode_chunks_with_workers(file.get(), "f", "t", 0, chunks, stored.size(), 0, dst, false, workers);
        EXPECT_TRUE(out == stored) << workers;
    }
    std::vector<chunk_record> damaged = chunks;
    // Chunk 9 fails its CRC and chunk 17 is one byte short. Whichever a worker meets first, the
    // error of the lower chunk must be reported, and all chunks before it must be complete.
    damaged[9].checksum[0] ^= 1;
    damaged[17].stored_size -= 1;
    for (unsigned workers : {1u, 2u, 5u}) {
        std::string out(stored.size(), '\0');
        const auto dst = reinterpret_cast<std::uint64_t>(out.data());
        EXPECT_EQ(message_of([&] {
                      decode_chunks_with_workers(file.get(), "f", "t", 0, damaged, stored.size(), 0, dst, false,
                                                 workers);
                  }),
                  "f: tensor t chunk 9 checksum mismatch")
            << workers;
        EXPECT_TRUE(out.compare(0, 9 * chunk_bytes, stored, 0, 9 * chunk_bytes) == 0) << workers;
    }
    EXPECT_EQ(decode_worker_count(1, 1u << 30), 1u);
    EXPECT_EQ(decode_worker_count(100, 4096), 1u);
    // The count depends on the machine, so only its limits are checked: at least one worker, and
    // no more than there are chunks.
    EXPECT_GE(decode_worker_count(100, 1u << 30), 1u);
    EXPECT_LE(decode_worker_count(2, 1u << 30), 2u);
}

TEST(FooterOverlay, TrailerRoundTripAndStructuralKeys) {
    footer_trailer t;
    t.generation = 3;
    t.overlay_offset = 100;
    t.overlay_size = 12;
    t.base_size = 90;
    t.checksum[0] = 7;
    // 112 is where the overlay ends (100 + 12), so the trailer follows directly and takes the
    // remaining 68 of 180 bytes.
    std::string file(112, 'x');
    file += encode_footer_trailer(t);
    ASSERT_EQ(file.size(), 180u);
    byte_source src(file.data(), file.size(), "f", "ORVA metadata");
    const std::optional<footer_trailer> back = read_footer_trailer(src);
    if (!back) FAIL() << "no footer trailer read";
    EXPECT_EQ(back->generation, 3u);
    EXPECT_EQ(back->overlay_offset, 100u);
    EXPECT_EQ(back->checksum, t.checksum);
    // The checksum set above does not match the filler bytes, yet the trailer was read: the
    // overlay is verified only when its body is read.
    EXPECT_EQ(message_of([&] { read_footer_body(src, *back); }), "f: ORVA footer overlay checksum mismatch");
    file[112] = 'o';  // no magic: no overlay
    byte_source plain(file.data(), file.size(), "f", "ORVA metadata");
    EXPECT_FALSE(read_footer_trailer(plain));
    EXPECT_TRUE(is_structural_overlay_key("orva.moe.expert_table.count"));
    EXPECT_FALSE(is_structural_overlay_key("orva.moe.n_experts"));
}
