/*
 * Reads, checks and writes the metadata overlay that sits behind a finished container as a body
 * followed by a 68-byte trailer. A reader first calls read_footer_trailer, which finds the trailer
 * from the end of the source and bounds-checks its fields, then hands the result to
 * read_footer_body, which relies on those bounds and verifies the digest. A writer encodes the
 * trailer and appends it after the body. Encoder and reader spell out the same field layout
 * separately, so a change to one must be made in both.
 */
#include "container/footer_overlay.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "common/failure.hpp"
#include "common/file_descriptor.hpp"
#include "container/file_io.hpp"
#include "container/writer.hpp"

namespace orvatensors {

std::optional<footer_trailer> read_footer_trailer(byte_source& src) {
    const std::uint64_t size = src.size();
    if (size < footer_trailer_bytes) return std::nullopt;
    const std::uint64_t at = size - footer_trailer_bytes;
    std::array<std::uint8_t, footer_trailer_bytes> bytes;
    // Only the four magic bytes are read at first: a source without an overlay ends in nullopt
    // here, while a bad field found after the magic matches is an error.
    src.read_at(at, bytes.data(), sizeof(std::uint32_t));
    std::uint32_t magic = 0;
    std::memcpy(&magic, bytes.data(), sizeof magic);
    if (magic != footer_overlay_magic) return std::nullopt;
    src.read_at(at, bytes.data(), bytes.size());
    footer_trailer t;
    // The offsets follow the append order in encode_footer_trailer: 4 + 8 + 8 + 8 + 8 puts the
    // digest at 36, and its 32 bytes end at 68.
    std::memcpy(&t.generation, bytes.data() + 4, 8);
    std::memcpy(&t.overlay_offset, bytes.data() + 12, 8);
    std::memcpy(&t.overlay_size, bytes.data() + 20, 8);
    std::memcpy(&t.base_size, bytes.data() + 28, 8);
    std::memcpy(t.checksum.data(), bytes.data() + 36, t.checksum.size());
    if (t.generation == 0) src.fail("ORVA footer overlay generation must be non-zero");
    if (t.base_size == 0 || t.base_size > at) src.fail("ORVA footer overlay base size is invalid");
    if (t.overlay_size == 0) src.fail("ORVA footer overlay is empty");
    // Subtracting instead of adding keeps huge values from wrapping, and the test before it makes
    // the subtraction valid. With the trailer at 1000, an offset of 900 admits a size of 100 but
    // not 101.
    if (t.overlay_offset < t.base_size || t.overlay_offset > at || t.overlay_size > at - t.overlay_offset)
        src.fail("ORVA footer overlay range is invalid");
    return t;
}

host_bytes read_footer_body(byte_source& src, const footer_trailer& trailer) {
    // The range lies below the trailer, which was read: the source holds it.
    host_bytes body(trailer.overlay_size, true);
    src.read_at(trailer.overlay_offset, body.data(), body.size());
    if (sha256_buffer(body.data(), body.size()) != trailer.checksum) src.fail("ORVA footer overlay checksum mismatch");
    return body;
}

bool is_structural_overlay_key(std::string_view key) {
    static const std::set<std::string_view> structural = {
        "general.alignment",
        "orva.tensor_info.format",
        "orva.chunk_directory.format",
        "orva.chunk_directory.count",
        "orva.segment_directory.format",
        "orva.segment_directory.count",
        "orva.moe.expert_table.format",
        "orva.moe.expert_table.count",
    };
    return structural.contains(key);
}

std::string encode_footer_trailer(const footer_trailer& trailer) {
    std::string out;
    out.reserve(footer_trailer_bytes);
    append_u32(out, footer_overlay_magic);
    append_u64(out, trailer.generation);
    append_u64(out, trailer.overlay_offset);
    append_u64(out, trailer.overlay_size);
    append_u64(out, trailer.base_size);
    out.append(reinterpret_cast<const char*>(trailer.checksum.data()), trailer.checksum.size());
    if (out.size() != footer_trailer_bytes) fail("ORVA footer trailer size mismatch");
    return out;
}

void append_footer_overlay(int fd, const std::string& path, std::uint64_t expected_size, std::string_view body,
                           std::string_view trailer) {
    // The seek also leaves the file position at the end, which matters because write_all is given
    // no offset.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) fail(printable_path(path) + ": failed to seek before footer write");
    // The trailer names the old end as the body's offset: a file that grew or
    // shrank meanwhile would get a trailer that points elsewhere.
    if (static_cast<std::uint64_t>(end) != expected_size)
        fail(printable_path(path) + ": ORVA file changed size while its footer overlay was prepared");
    try {
        // The trailer goes last because readers look for it in the final 68 bytes.
        write_all(fd, body.data(), body.size(), path);
        write_all(fd, trailer.data(), trailer.size(), path);
    } catch (const failure& error) {
        // A partial body or trailer at the end would hide the previous overlay.
        if (::ftruncate(fd, static_cast<off_t>(expected_size)) != 0)
            fail(error.text() + "; cutting it back to its former " + std::to_string(expected_size) +
                 " bytes failed too");
        throw;
    }
}

}  // namespace orvatensors
