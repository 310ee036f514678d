/*
 * Tests the container layer from the bottom up: bounded reads through byte_source, tensor sizes by
 * dtype, the tensor directory, and the writer that produces it. Inputs are built in memory or in
 * anonymous memory files, so the same bytes can be read through a pointer and through a descriptor
 * and the results compared. Records go out through the writer's append functions and come back
 * through the directory reader, which ties the two formats together. Errors are matched by exact
 * text, which also shows which of several checks fired first.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/byte_source.hpp"
#include "container/dtype.hpp"
#include "container/file_io.hpp"
#include "container/payload_decode.hpp"
#include "container/tensor_directory.hpp"
#include "container/writer.hpp"

using namespace orvatensors;

namespace {

// An anonymous in-memory file holding `bytes`.
unique_fd memory_file(const std::string& bytes) {
    // The writes leave the file offset at the end of the data. Later tests rely on this when they
    // check that reading did not move it.
    unique_fd fd(memfd_create("orva-native", 0));
    if (!fd) throw std::runtime_error("memfd_create");
    write_all(fd.get(), bytes.data(), bytes.size(), "memfd");
    return fd;
}

// Gives 8 bytes per word. The multiplier is odd, so no two words are equal and a read from the
// wrong position shows up as a mismatch.
std::string counting_bytes(std::uint64_t words) {
    std::string out;
    for (std::uint64_t i = 0; i < words; ++i) append_u64(out, i * 0x9E3779B97F4A7C15ull);
    return out;
}

}  // namespace

TEST(ByteSource, BoundsAndMessages) {
    const std::string three = "abc";
    byte_source small(three.data(), 3, "f", "ORVA metadata");
    EXPECT_EQ(message_of([&] { small.read_u32(); }), "f: unexpected EOF while parsing ORVA metadata");
    // A refused read must not consume anything: the cursor stays at 0 and the three bytes can
    // still be read.
    EXPECT_EQ(small.cursor(), 0u);
    EXPECT_EQ(small.read_view(3), "abc");

    const std::string four = "ORVA";
    byte_source exact(four.data(), 4, "f", "ORVA metadata");
    EXPECT_EQ(exact.read_u32(), orva_magic);
    EXPECT_EQ(exact.cursor(), 4u);

    byte_source at(four.data(), 4, "f", "ORVA footer overlay");
    char out[4] = {};
    // Reading nothing at the very end is allowed, as offset 4 plus length 0 does not exceed the
    // size 4.
    at.read_at(4, out, 0);
    at.read_at(1, out, 3);
    EXPECT_EQ(std::string(out, 3), "RVA");
    EXPECT_EQ(message_of([&] { at.read_at(2, out, 3); }), "f: unexpected EOF while reading ORVA footer overlay");
    // UINT64_MAX + 2 wraps to 1, which would look in bounds, so the check must not rely on a plain
    // sum of offset and length.
    EXPECT_EQ(message_of([&] { at.read_at(UINT64_MAX, out, 2); }),
              "f: unexpected EOF while reading ORVA footer overlay");
    EXPECT_EQ(at.cursor(), 0u);

    // The stated size of 8 lets the read pass the bounds check, so the null pointer is reported as
    // a failed read and not as an unexpected EOF.
    byte_source null_buffer(static_cast<const void*>(nullptr), 8, "n", "DIDIRE");
    EXPECT_EQ(message_of([&] { null_buffer.read_u64(); }), "n: failed to read DIDIRE");
}

TEST(ByteSource, DescriptorReadsAcrossWindowsMatchMemory) {
    // Enough words to cross several read-ahead refills.
    const std::string bytes = counting_bytes(1300000);
    unique_fd fd = memory_file(bytes);
    byte_source from_fd(fd.get(), bytes.size(), "f", "ORVA metadata");
    byte_source from_memory(bytes.data(), bytes.size(), "f", "ORVA metadata");
    // Mixed widths keep reads straddling window edges.
    while (from_memory.remaining() >= 13) {
        ASSERT_EQ(from_fd.read_u32(), from_memory.read_u32());
        ASSERT_EQ(from_fd.read_u8(), from_memory.read_u8());
        ASSERT_EQ(from_fd.read_u64(), from_memory.read_u64());
    }
    EXPECT_EQ(from_fd.cursor(), from_memory.cursor());
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));  // only the writes moved it

    // A view larger than any window, then more reads after it.
    byte_source big(fd.get(), bytes.size(), "f", "ORVA metadata");
    // Four bytes are taken first so that the large view starts inside data that may already be
    // buffered, not at a fresh position.
    big.read_u32();
    EXPECT_EQ(big.read_view(9u << 20), std::string_view(bytes).substr(4, 9u << 20));
    std::uint8_t rest[16];
    big.read_exact(rest, sizeof rest);
    EXPECT_EQ(std::memcmp(rest, bytes.data() + 4 + (9u << 20), sizeof rest), 0);
}

TEST(ByteSource, ShortFilesAndLoweredSize) {
    const std::string bytes = counting_bytes(4);
    unique_fd fd = memory_file(bytes);
    // The file ends before the stated size: the read itself fails.
    byte_source longer(fd.get(), 64, "f", "ORVA metadata");
    for (int i = 0; i < 4; ++i) longer.read_u64();
    EXPECT_EQ(message_of([&] { longer.read_u64(); }), "f: failed to read ORVA metadata");
    byte_source straddling(fd.get(), 64, "f", "ORVA metadata");
    // After 28 of the file's 32 bytes, an 8-byte read finds only 4. A partial read must fail like
    // an empty one.
    straddling.read_view(28);
    EXPECT_EQ(message_of([&] { straddling.read_u64(); }), "f: failed to read ORVA metadata");
    // With a stated size of UINT64_MAX the 1 TiB view is within bounds, so only the short file can
    // stop it. The expected text is the read error, not one from a failed allocation.
    byte_source huge(fd.get(), UINT64_MAX, "f", "ORVA metadata");
    huge.read_u64();
    EXPECT_EQ(message_of([&] { huge.read_view(1ull << 40); }), "f: failed to read ORVA metadata");

    byte_source lowered(fd.get(), bytes.size(), "f", "ORVA metadata");
    lowered.read_u64();
    // The file still has 32 bytes, but after the size drops to 16 the next two reads must respect
    // the new end, even if later bytes were already read ahead.
    lowered.set_size(16);
    lowered.read_u64();
    EXPECT_EQ(message_of([&] { lowered.read_u8(); }), "f: unexpected EOF while parsing ORVA metadata");
    EXPECT_EQ(message_of([&] { byte_source(-1, 8, "g", "DIDIRE").read_u32(); }), "g: failed to read DIDIRE");
}

TEST(Dtype, LogicalSizes) {
    const std::vector<std::uint64_t> none;
    const std::vector<std::uint64_t> three{3};
    const std::vector<std::uint64_t> zero_then_huge{0, 1ull << 63};
    const std::vector<std::uint64_t> huge{1ull << 63};
    const std::vector<std::uint64_t> square{1ull << 32, 1ull << 32};
    // Three 4-bit elements are 12 bits, rounded up to 2 bytes. An empty shape means one element,
    // so F4 then takes 1 byte.
    EXPECT_EQ(tensor_logical_nbytes("F4", three), 2u);
    EXPECT_EQ(tensor_logical_nbytes("F4", none), 1u);
    // A zero dimension makes the whole size 0, and the huge one after it must not count as an
    // overflow.
    EXPECT_EQ(tensor_logical_nbytes("F32", zero_then_huge), 0u);
    EXPECT_EQ(tensor_logical_nbytes("BF16", three), 6u);
    EXPECT_EQ(tensor_logical_nbytes("U64", three), 24u);
    // 2^63 elements can still be counted, but two bytes each make 2^64, so the byte size is what
    // overflows.
    EXPECT_EQ(message_of([&] { tensor_logical_nbytes("F16", huge); }), "ORVA tensor byte size overflows");
    // The dtype is unknown too, but the count 2^32 * 2^32 overflows first: the shape is judged
    // before the dtype.
    EXPECT_EQ(message_of([&] { tensor_logical_nbytes("X", square); }), "ORVA tensor element count overflows");
    EXPECT_EQ(message_of([&] { tensor_logical_nbytes("f32", three); }), "ORVA tensor uses unknown dtype: f32");
    const std::vector<std::uint64_t> all_ones{UINT64_MAX};
    // This count is refused for F4 although half a byte each would fit, while U8 accepts the same
    // count at exactly UINT64_MAX bytes.
    EXPECT_EQ(message_of([&] { tensor_logical_nbytes("F4", all_ones); }), "ORVA F4 tensor size overflows");
    EXPECT_EQ(tensor_logical_nbytes("U8", all_ones), UINT64_MAX);
    // The cast needs the enum values to run from 0 to dtype_count - 1 without gaps, and each name
    // must lead back to its own value.
    for (std::size_t i = 0; i < dtype_count; ++i) {
        const auto dtype = static_cast<tensor_dtype>(i);
        EXPECT_EQ(find_dtype(dtype_name(dtype)), dtype);
    }
}

TEST(TensorDirectory, RecordsRoundTripThroughWriterAndReader) {
    tensor_description a;
    a.name = "layers.0.weight";
    a.logical_dtype = "F16";
    a.storage_format = "raw_dense";
    a.shape = {2, 3, 4};
    a.logical_nbytes = a.stored_nbytes = 48;
    // The second record moves away from the first in nearly every field, with an empty shape and
    // stored and logical sizes that differ. This makes all six low flag bits come out set (63),
    // while the plain record needs none.
    tensor_description b = a;
    b.name = "b";
    b.storage_format = "blob";
    b.shape = {};
    b.payload_offset = 48;
    b.logical_nbytes = 2;
    b.stored_nbytes = 5;
    b.tensor_flags = 3;
    b.compression_codec = 1;
    b.shuffle_elem_size = 2;
    b.checksum_type = 2;
    b.checksum.fill(0xAB);
    EXPECT_EQ(directory_flags_for(a), 0u);
    EXPECT_EQ(directory_flags_for(b), 63u);

    std::string header;
    append_container_prologue(header, 2, 0);
    append_tensor_record(header, a);
    append_tensor_record(header, b);
    // The same header is parsed from memory and from a descriptor. Both header and fd outlive src,
    // which reads from them.
    for (bool through_fd : {false, true}) {
        unique_fd fd = memory_file(header);
        byte_source src = through_fd ? byte_source(fd.get(), header.size(), "f", "ORVA metadata")
                                     : byte_source(header.data(), header.size(), "f", "ORVA metadata");
        const container_counts counts = read_container_prologue(src);
        ASSERT_EQ(counts.tensors, 2u);
        tensor_directory directory;
        read_tensor_directory(src, counts.tensors, directory);
        // The reader must use up exactly the bytes the writer appended; a field written but not
        // read would leave the cursor short.
        EXPECT_EQ(src.cursor(), header.size());
        ASSERT_EQ(directory.tensors.size(), 2u);
        const tensor_record& ra = directory.tensors[0];
        const tensor_record& rb = directory.tensors[1];
        EXPECT_EQ(ra.name, a.name);
        EXPECT_EQ(ra.dtype, tensor_dtype::F16);
        // The shape is looked up through the directory, not in the record alone, so a record must
        // be used with the directory it came from.
        EXPECT_EQ(std::vector<std::uint64_t>(directory.shape(ra).begin(), directory.shape(ra).end()), a.shape);
        EXPECT_EQ(ra.storage_format, "raw_dense");
        EXPECT_EQ(rb.storage_format, "blob");
        EXPECT_EQ(directory.shape(rb).size(), 0u);
        EXPECT_EQ(rb.stored_nbytes, 5u);
        EXPECT_EQ(rb.checksum, b.checksum);
        ASSERT_EQ(directory.ranges.size(), 2u);
        EXPECT_EQ(directory.ranges[1].start, 48u);
        // A range ends at offset plus stored size, 48 + 5 = 53; the logical size of 2 plays no
        // part.
        EXPECT_EQ(directory.ranges[1].end, 53u);
    }
}

TEST(TensorDirectory, HeaderLengthAndRanges) {
    EXPECT_EQ(aligned_header_length(24, 32), 32u);
    EXPECT_EQ(aligned_header_length(64, 32), 64u);
    EXPECT_EQ(aligned_header_length(77, 1), 77u);
    // UINT64_MAX is itself the next multiple, so the result fits, although adding alignment - 1
    // before rounding would wrap.
    EXPECT_EQ(aligned_header_length(5, UINT64_MAX), UINT64_MAX);
    // Here the next multiple of 2^63 would be 2^64, which cannot be represented.
    EXPECT_EQ(message_of([&] { aligned_header_length(UINT64_MAX - 1, 1ull << 63); }), "ORVA alignment overflow");

    const std::string empty;
    // The source has no content; it supplies the name that starts the messages.
    byte_source src(empty.data(), 0, "f", "ORVA metadata");
    // Ranges may come in any order and may touch, and one may end exactly at the file size. The
    // check sorts the caller's vector, which is why the front starts at 0 afterwards.
    std::vector<payload_range> touching{{10, 20}, {0, 10}, {20, 30}};
    check_payload_ranges(src, touching, 30);
    EXPECT_EQ(touching.front().start, 0u);
    std::vector<payload_range> overlapping{{9, 20}, {0, 10}};
    EXPECT_EQ(message_of([&] { check_payload_ranges(src, overlapping, 30); }), "f: tensor payload ranges overlap");
    std::vector<payload_range> beyond{{0, 31}};
    EXPECT_EQ(message_of([&] { check_payload_ranges(src, beyond, 30); }), "f: tensor payload range exceeds file size");
}

TEST(Writer, CompactStringLimitAndPadding) {
    std::string out;
    // The length is judged before a byte is touched.
    const std::string_view too_long(out.data(), 1ull << 32);
    EXPECT_EQ(message_of([&] { append_compact_string(out, too_long); }), "ORVA compact string too large");
    EXPECT_TRUE(out.empty());
    // 100 needs 28 more bytes to reach 128, and an offset already on a multiple gets no padding.
    EXPECT_EQ(alignment_padding(100, 64), 28u);
    EXPECT_EQ(alignment_padding(128, 64), 0u);
    EXPECT_EQ(alignment_padding(7, 1), 0u);
}

namespace {

// The descriptor is only borrowed, so its owner must stay open while the origin is in use.
payload_origin file_origin(int fd, std::uint64_t offset, std::string_view name) {
    return {false, nullptr, fd, offset, name};
}

std::string file_contents(int fd) {
    // Measuring the size moves the offset to the end, and pread leaves it there, so later writes
    // to the same descriptor append.
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

}  // namespace

TEST(Writer, WriteAllAndCopyPayload) {
    EXPECT_EQ(message_of([] { write_all(-1, "x", 1, "out"); }), "out: failed to write DIDIRE file");
    write_all(-1, "", 0, "out");  // nothing to write, nothing done

    const std::string bytes = counting_bytes(1000);
    unique_fd src = memory_file(bytes);
    unique_fd out(memfd_create("orva-out", 0));
    EXPECT_EQ(copy_payload(out.get(), file_origin(src.get(), 3, "src"), 5000, 0), checksum_field{});
    copy_payload(out.get(), file_origin(src.get(), 0, "src"), 3, 0);
    EXPECT_EQ(file_contents(out.get()), bytes.substr(3, 5000) + bytes.substr(0, 3));
    EXPECT_EQ(lseek(src.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));  // source offset untouched
    // The source has 8000 bytes and the copy would need 8010.
    EXPECT_EQ(message_of([&] { copy_payload(out.get(), file_origin(src.get(), 7990, "src"), 20, 0); }),
              "source file ended during ORVA payload copy");

    // Through a private pipe, several pipefuls long, and from a source that
    // cannot be spliced at all.
    payload_pipe pipe = make_payload_pipe();
    ASSERT_TRUE(pipe);
    const std::string large = counting_bytes(600000);
    unique_fd large_src = memory_file(large);
    unique_fd piped(memfd_create("orva-piped", 0));
    // The leading byte puts the copy at output offset 1, so it must continue from the current
    // position and not from the start of the file.
    write_all(piped.get(), "h", 1, "piped");
    copy_payload(piped.get(), file_origin(large_src.get(), 5, "large"), large.size() - 5, 0, &pipe);
    EXPECT_TRUE(file_contents(piped.get()) == "h" + large.substr(5));
    EXPECT_EQ(message_of([&] {
                  copy_payload(piped.get(), file_origin(large_src.get(), large.size() - 3, "large"), 4, 0, &pipe);
              }),
              "source file ended during ORVA payload copy");
    unique_fd proc(open("/proc/self/cmdline", O_RDONLY));
    std::string cmdline(4096, '\0');
    // The read has moved the offset of proc, so the copy below has to follow the offset in its
    // origin to find byte 1.
    cmdline.resize(static_cast<std::size_t>(read(proc.get(), cmdline.data(), cmdline.size())));
    // The failed copy may have written some bytes before it ended, so the position is taken again
    // here.
    const auto end = static_cast<std::size_t>(lseek(piped.get(), 0, SEEK_END));
    copy_payload(piped.get(), file_origin(proc.get(), 1, "/proc/self/cmdline"), cmdline.size() - 1, 0, &pipe);
    EXPECT_EQ(file_contents(piped.get()).substr(end), cmdline.substr(1));
    EXPECT_TRUE(pipe);  // a failed source leaves the pipe empty and usable
}

// A computed checksum covers exactly the bytes written, from memory or from
// a file, across several blocks and for no bytes at all.
TEST(Writer, CopyPayloadChecksumsWhatItWrites) {
    const std::string bytes = counting_bytes(400000);  // three blocks and a part
    const auto* memory = reinterpret_cast<const std::uint8_t*>(bytes.data());
    unique_fd src = memory_file(bytes);
    for (const std::uint32_t type : {0u, 1u, 2u}) {
        for (const bool in_memory : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (in_memory ? " memory" : " file"));
            unique_fd out(memfd_create("orva-out", 0));
            // Both origins name the same bytes from offset 7, which is an unaligned address in the
            // memory case.
            const payload_origin from = in_memory ? payload_origin{true, memory + 7, -1, 0, "out"}
                                                  : file_origin(src.get(), 7, "src");
            const checksum_field field = copy_payload(out.get(), from, bytes.size() - 7, type);
            EXPECT_TRUE(file_contents(out.get()) == bytes.substr(7));
            EXPECT_EQ(field, make_checksum_field(type, memory + 7, bytes.size() - 7));
            // For no bytes the field must equal the checksum of empty input, which for SHA-256 is
            // not a zero field.
            EXPECT_EQ(copy_payload(out.get(), from, 0, type), make_checksum_field(type, nullptr, 0));
        }
    }
    unique_fd out(memfd_create("orva-out", 0));
    // Ten bytes are missing at the end. With a checksum wanted, the error is the payload read
    // error with the source name, unlike the plain copy above.
    EXPECT_EQ(message_of([&] { copy_payload(out.get(), file_origin(src.get(), 10, "src"), bytes.size(), 2); }),
              "src: failed to read ORVA tensor payload");
    EXPECT_EQ(message_of([&] { copy_payload(-1, payload_origin{true, memory, -1, 0, "out"}, 10, 1); }),
              "out: failed to write DIDIRE file");
}

// The tensor directory and the decoder share one set of format values, so a
// unit that needs both (the chunked decoder) compiles.
TEST(FormatValues, DirectoryAndDecoderAgree) {
    static_assert(value_of(codec::zstd) == 1 && value_of(tensor_flag::byte_shuffled) == 2);
    stored_payload payload;
    payload.compression_codec = value_of(codec::zstd);
    // 3 combines two flag bits, so the test for one must ignore the other.
    EXPECT_TRUE(has_flag(3, tensor_flag::compressed));
    EXPECT_EQ(payload.checksum, checksum_field{});
}
