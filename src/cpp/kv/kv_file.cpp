/*
 * Joins a header, zero padding and a payload into one file through a single descriptor, and
 * carries one stored entry from its descriptor through a host buffer to its destination. Both
 * paths lean on the shared file and decode helpers, adding the entry's own wording for messages.
 * The two small checks stand apart, so a caller can run them before any file is touched.
 */
#include "kv/kv_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "common/failure.hpp"
#include "common/file_descriptor.hpp"
#include "container/file_io.hpp"
#include "kv/kv_entry.hpp"

namespace orvatensors {
namespace {

// Padding is normally shorter than the alignment's few KiB; a huge
// alignment is written in blocks of this size.
constexpr std::uint64_t padding_block_bytes = 16u << 20;

}  // namespace

void require_kv_alignment(std::uint64_t alignment) {
    if (alignment == 0) fail("DIDIRE alignment must be non-zero");
}

void write_kv_container_file(const std::string& path, std::string_view header, std::uint64_t padding,
                             std::span<const std::uint8_t> payload) {
    unique_fd out(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) fail(printable_path(path) + ": failed to open DIDIRE file for writing");
    // The three parts go out in file order through sequential writes, so the payload starts at
    // header.size() + padding.
    write_all(out.get(), header.data(), header.size(), path);
    if (padding != 0) {
        // The array is value-initialised, hence all zeros, and is reused for each pass. Padding of
        // 40 MiB gets a 16 MiB block and writes of 16, 16 and 8 MiB; padding of 20 bytes gets a
        // 20-byte block and one write.
        const std::uint64_t block = std::min(padding, padding_block_bytes);
        auto zeros = std::make_unique<std::uint8_t[]>(block);
        for (std::uint64_t done = 0; done < padding;) {
            const std::uint64_t length = std::min(padding - done, block);
            write_all(out.get(), zeros.get(), length, path);
            done += length;
        }
    }
    write_all(out.get(), payload.data(), payload.size(), path);
    // A deferred write error can surface only here.
    if (!out.close()) fail(path + ": failed to write DIDIRE file");
}

void require_kv_checksum_size(std::size_t size) {
    if (size != checksum_field_size) fail("DIDIRE checksum field must be 32 bytes");
}

void decode_kv_entry_fd(int fd, std::string_view label, std::string_view entry_name, const stored_payload& payload,
                        std::uint64_t dst_ptr, bool dst_is_gpu) {
    const host_bytes decoded = decode_stored_payload(fd, label, entry_name, payload, kv_entry_object);
    copy_decoded_to_destination(dst_ptr, dst_is_gpu, decoded);
}

}  // namespace orvatensors
