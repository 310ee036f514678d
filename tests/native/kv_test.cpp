/*
 * Writes key/value entry records to a byte string, reads them back, and pins the exact error text
 * for malformed ones. The tests start from one valid sample record and change a field or two, so a
 * failure points to that field. The last test drives the layout checks directly, with the wording
 * passed in as arguments.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "container/byte_source.hpp"
#include "container/tensor_directory.hpp"
#include "kv/kv_entry.hpp"

using namespace orvatensors;

namespace {

// The fields agree with each other: 16 * 8 * 64 elements of 2 bytes give the 16384 logical bytes,
// and the shuffle size is also 2. The sequence id needs more than 32 bits, so a narrowed field
// would show.
kv_entry_record sample_entry() {
    kv_entry_record e;
    e.name = "layers.3.v";
    e.layer_id = 3;
    e.kv_role = 1;
    e.sequence_id = 1ull << 40;
    e.token_start = 512;
    e.token_count = 16;
    e.shape = {16, 8, 64};
    e.dtype = "F16";
    e.payload_offset = 4096;
    e.logical_nbytes = 16384;
    e.stored_nbytes = 900;
    e.flags = 3;
    e.codec = 1;
    e.shuffle_elem_size = 2;
    e.checksum_type = 1;
    e.checksum[0] = 0x5A;
    return e;
}

}  // namespace

TEST(KvEntry, RecordsRoundTripInFieldOrder) {
    std::string bytes;
    append_kv_prologue(bytes, 2, 0);
    const kv_entry_record first = sample_entry();
    kv_entry_record second = sample_entry();
    second.name = "x";
    second.shape.clear();
    append_kv_entry(bytes, first);
    append_kv_entry(bytes, second);
    // Name, five tagging fields, rank and dims, dtype, sizes, four u32s, reserved, type, field.
    EXPECT_EQ(bytes.size(), 24u + 2 * kv_entry_min_bytes + first.name.size() + 3 * sizeof(std::uint64_t) + 3 +
                                second.name.size() + 3);

    byte_source src(bytes.data(), bytes.size(), "f", std::string(kv_context));
    const kv_counts counts = read_kv_prologue(src);
    EXPECT_EQ(counts.entries, 2u);
    kv_entry_record back;
    read_kv_entry(src, back);
    EXPECT_EQ(back.name, first.name);
    EXPECT_EQ(back.shape, first.shape);  // natural order, no reversal
    EXPECT_EQ(back.dtype, "F16");
    EXPECT_EQ(back.sequence_id, first.sequence_id);
    EXPECT_EQ(back.checksum, first.checksum);
    // The result is the end of the stored payload, 4096 + 900 = 4996; the logical size plays no
    // part.
    EXPECT_EQ(check_kv_entry("f", back), 4096u + 900u);
    // The record still holds three dims from the first read, so stale ones would show here.
    read_kv_entry(src, back);  // buffers are reused
    EXPECT_EQ(back.name, "x");
    EXPECT_TRUE(back.shape.empty());
    EXPECT_EQ(src.remaining(), 0u);

    EXPECT_EQ(message_of([&] { read_kv_entry(src, back); }), "f: unexpected EOF while parsing DIDIRE");
    std::string wrong = bytes;
    wrong[0] = 'X';
    byte_source bad(wrong.data(), wrong.size(), "f", std::string(kv_context));
    EXPECT_EQ(message_of([&] { read_kv_prologue(bad); }), "f: invalid DIDIRE magic");
}

TEST(KvEntry, ChecksSharedByReaderAndWriter) {
    kv_entry_record e = sample_entry();
    // The end lands exactly on UINT64_MAX, which is still accepted; one byte further would wrap to
    // 0.
    e.payload_offset = UINT64_MAX - 900;
    EXPECT_EQ(check_kv_entry("out.kv", e), UINT64_MAX);
    e.payload_offset = UINT64_MAX - 899;
    EXPECT_EQ(message_of([&] { check_kv_entry("out.kv", e); }), "out.kv: DIDIRE entry payload range overflows");
    e = sample_entry();
    // Index 4 is the fifth byte, the first that a CRC32 must leave zero.
    e.checksum[4] = 1;
    EXPECT_EQ(message_of([&] { check_kv_entry("out.kv", e); }),
              "out.kv: CRC32 DIDIRE entry checksum must use only the first 4 bytes");
    e = sample_entry();
    e.shuffle_elem_size = 3;
    EXPECT_EQ(message_of([&] { check_kv_entry("out.kv", e); }),
              "out.kv: byte-shuffled DIDIRE entry has incompatible shuffle size");
}

TEST(KvEntry, SharedLayoutMessagesTakeTheirWords) {
    // The next multiple of 2^63 is 2^64, which does not fit in 64 bits.
    EXPECT_EQ(message_of([] { aligned_header_length(UINT64_MAX - 1, 1ull << 63, kv_context); }),
              "DIDIRE alignment overflow");
    const std::string empty;
    byte_source src(empty.data(), 0, "c.kv", std::string(kv_context));
    // Given out of order, with byte 9 in both ranges and neither passing 30.
    std::vector<payload_range> overlapping{{9, 20}, {0, 10}};
    EXPECT_EQ(message_of([&] { check_payload_ranges(src, overlapping, 30, kv_entry_object); }),
              "c.kv: DIDIRE entry payload ranges overlap");
    std::vector<payload_range> beyond{{0, 31}};
    EXPECT_EQ(message_of([&] { check_payload_ranges(src, beyond, 30, kv_entry_object); }),
              "c.kv: DIDIRE entry payload range exceeds file size");
}
