/*
 * Turns a tensor's stored bytes back into its logical bytes and puts them in host or GPU memory.
 * The main path is decode_stored_payload: it checks the record's flags, reads and verifies the
 * stored bytes, decompresses them, undoes the byte shuffle and returns a buffer or fills the
 * caller's landing area; decode_payload_fd then copies such a buffer to its destination. Large
 * ZSTD payloads may instead be decoded while they are read. Payloads stored as their logical bytes
 * can skip the intermediate buffer through read_checked_payload, and verify_stored_range checks a
 * payload without keeping it. Checksums cover the stored bytes, not the decoded ones.
 */
#include "container/payload_decode.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound, ZSTD_findDecompressedSize
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/failure.hpp"
#include "container/read_ahead.hpp"
#include "gpu/device_copy.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {
namespace {

[[noreturn]] void fail_zstd(const char* reason) {
    fail(std::string("ORVA ZSTD payload decompression failed: ") + reason);
}

constexpr const char* length_mismatch = "decoded length mismatch";

// Sizes are checked before the output exists: a frame that declares another
// size, or whose blocks cannot produce this many bytes, fails without
// allocating what only a record claims. Each fails as decompressing into
// logical_nbytes would: a longer frame with zstd's word for an output that is
// too small, a shorter one as a length mismatch. Returns whether the frame
// declares its size (so that it will fill the output).
bool check_zstd_frame(const host_bytes& stored, std::uint64_t logical_nbytes) {
    // The sum over all frames in the buffer, or unknown when one of them states no size. For 4096
    // logical bytes, a declared 5000 fails as too small an output and 4000 as a length mismatch,
    // while an unknown size is left to the bound below.
    const unsigned long long declared = ZSTD_findDecompressedSize(stored.data(), stored.size());
    const bool sized = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
    if (sized && declared > logical_nbytes) fail_zstd(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    if (sized && declared < logical_nbytes) fail_zstd(length_mismatch);
    const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR) {
        // The bound reports only that something is malformed, so the first frame is examined for a
        // precise error name. If that frame is intact, the damage lies further on and the general
        // text is used.
        const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
        fail_zstd(ZSTD_isError(frame) ? ZSTD_getErrorName(frame) : "Data corruption detected");
    }
    // The bound is the most the blocks could produce; below the logical size, decompression could
    // not fill the output.
    if (bound < logical_nbytes) fail_zstd(length_mismatch);
    return sized;
}

void zstd_decompress_into(std::uint8_t* out, const host_bytes& stored, std::uint64_t logical_nbytes) {
    const std::size_t got = ZSTD_decompress(out, logical_nbytes, stored.data(), stored.size());
    if (ZSTD_isError(got)) fail_zstd(ZSTD_getErrorName(got));
    // Producing less than the capacity is no error to zstd, so a frame without a declared size can
    // end short and is caught only here.
    if (got != logical_nbytes) fail_zstd(length_mismatch);
}

// The frame check runs while the constructor's arguments are evaluated, so a frame it refuses
// throws before the output is allocated.
host_bytes zstd_decompress(const host_bytes& stored, std::uint64_t logical_nbytes) {
    // Faulted in up front only when the frame says it fills the buffer.
    host_bytes out(logical_nbytes, check_zstd_frame(stored, logical_nbytes));
    zstd_decompress_into(out.data(), stored, logical_nbytes);
    return out;
}

// Copies of this size and more are split across the cores: one core cannot
// fill the memory bandwidth.
constexpr std::size_t parallel_copy_at_least = 64u << 20;

// Splits a large copy into at most four page-rounded parts, the calling thread taking the first.
// With four cores, 100 MiB gives a step of 25 MiB and helpers starting at 25, 50 and 75 MiB. The
// jthreads join when the vector is destroyed, so the whole copy is finished on return.
void copy_on_all_cores(void* dst, const std::uint8_t* src, std::size_t n) {
    const std::size_t parts = n < parallel_copy_at_least
                                  ? 1
                                  : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    // Rounding up makes the parts cover n together, so there are never more helpers than parts -
    // 1. With a single part the step is at least n and the first memcpy below does everything.
    const std::size_t step = (n / parts + 4095) & ~std::size_t{4095};
    std::vector<std::jthread> helpers;
    std::size_t at = step;
    for (; parts > 1 && at < n; at += step) {
        try {
            helpers.emplace_back(
                [=] { std::memcpy(static_cast<std::uint8_t*>(dst) + at, src + at, std::min(step, n - at)); });
        } catch (const std::system_error&) {
            // Leaving by break skips the increment, so `at` still marks the start of the part that
            // got no thread.
            break;  // the rest is copied here
        }
    }
    std::memcpy(dst, src, std::min(step, n));
    // Runs only after a failed thread start; otherwise `at` has already reached n.
    if (at < n) std::memcpy(static_cast<std::uint8_t*>(dst) + at, src + at, n - at);
}

// The answer decides how a read may allocate: a range beyond the end is refused before any buffer
// exists, and an unknown one is left for the read itself to prove.
enum class file_range { held, beyond_end, unknown };

// Whether a regular file holds the n bytes at offset; pipes and pseudo-files
// (which call themselves regular files of size 0) state no size.
file_range file_range_of(int fd, std::uint64_t offset, std::uint64_t n) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return file_range::unknown;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Written as a subtraction so that offset + n cannot wrap. In a file of 150 bytes, offset 100
    // holds 50 bytes but not 51.
    return offset <= size && n <= size - offset ? file_range::held : file_range::beyond_end;
}

// Stored payloads at least this large are decompressed while they are read.
constexpr std::uint64_t read_ahead_at_least = 16u << 20;

// Elements per block of the generic loop: keeps the output block in cache
// while each plane is scattered into it.
constexpr std::size_t unshuffle_block = 512;

// The input holds e planes of m bytes, plane i having byte i of every element. With m = 3 and e =
// 2, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2. Elements before `from` are taken as already
// written.
void unshuffle_generic(const std::uint8_t* in, std::uint8_t* out, std::size_t m, std::size_t e, std::size_t from) {
    for (std::size_t j0 = from; j0 < m; j0 += unshuffle_block) {
        const std::size_t j1 = std::min(m, j0 + unshuffle_block);
        for (std::size_t i = 0; i < e; ++i) {
            const std::uint8_t* plane = in + i * m;
            for (std::size_t j = j0; j < j1; ++j) out[j * e + i] = plane[j];
        }
    }
}

#if defined(__SSE2__)
// The unaligned forms are needed because plane starts at i * m, and the caller's output, can have
// any alignment.
inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Interleaves 16 elements at a time with byte, word and dword unpacks.
std::size_t unshuffle_sse2(const std::uint8_t* in, std::uint8_t* out, std::size_t m, std::size_t e) {
    // Counts finished elements and is returned so that the generic loop can go on from there. For
    // m = 50 and an element size of 2, 4 or 8 it ends at 48; other element sizes leave it at 0.
    std::size_t j = 0;
    if (e == 2) {
        for (; j + 16 <= m; j += 16) {
            __m128i a = load16(in + j), b = load16(in + m + j);
            store16(out + 2 * j, _mm_unpacklo_epi8(a, b));
            store16(out + 2 * j + 16, _mm_unpackhi_epi8(a, b));
        }
    } else if (e == 4) {
        for (; j + 16 <= m; j += 16) {
            __m128i a = load16(in + j), b = load16(in + m + j), c = load16(in + 2 * m + j), d = load16(in + 3 * m + j);
            // Byte unpacks pair the planes as a0 b0 a1 b1 and c0 d0 c1 d1; the word unpacks below
            // join the pairs into a0 b0 c0 d0, one whole element. Each store therefore writes four
            // elements in order.
            __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
            __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
            std::uint8_t* o = out + 4 * j;
            store16(o, _mm_unpacklo_epi16(ab_lo, cd_lo));
            store16(o + 16, _mm_unpackhi_epi16(ab_lo, cd_lo));
            store16(o + 32, _mm_unpacklo_epi16(ab_hi, cd_hi));
            store16(o + 48, _mm_unpackhi_epi16(ab_hi, cd_hi));
        }
    } else if (e == 8) {
        for (; j + 16 <= m; j += 16) {
            __m128i v[8];
            for (std::size_t i = 0; i < 8; ++i) v[i] = load16(in + i * m + j);
            __m128i b01[2] = {_mm_unpacklo_epi8(v[0], v[1]), _mm_unpackhi_epi8(v[0], v[1])};
            __m128i b23[2] = {_mm_unpacklo_epi8(v[2], v[3]), _mm_unpackhi_epi8(v[2], v[3])};
            __m128i b45[2] = {_mm_unpacklo_epi8(v[4], v[5]), _mm_unpackhi_epi8(v[4], v[5])};
            __m128i b67[2] = {_mm_unpacklo_epi8(v[6], v[7]), _mm_unpackhi_epi8(v[6], v[7])};
            std::uint8_t* o = out + 8 * j;
            // Half h covers elements 8h to 8h + 7. The word unpacks gather bytes 0-3 and bytes 4-7
            // of four elements each, and the dword unpacks join these into whole elements, two per
            // store, so each half fills 64 bytes.
            for (std::size_t h = 0; h < 2; ++h) {
                __m128i w0123_lo = _mm_unpacklo_epi16(b01[h], b23[h]), w0123_hi = _mm_unpackhi_epi16(b01[h], b23[h]);
                __m128i w4567_lo = _mm_unpacklo_epi16(b45[h], b67[h]), w4567_hi = _mm_unpackhi_epi16(b45[h], b67[h]);
                store16(o + 64 * h, _mm_unpacklo_epi32(w0123_lo, w4567_lo));
                store16(o + 64 * h + 16, _mm_unpackhi_epi32(w0123_lo, w4567_lo));
                store16(o + 64 * h + 32, _mm_unpacklo_epi32(w0123_hi, w4567_hi));
                store16(o + 64 * h + 48, _mm_unpackhi_epi32(w0123_hi, w4567_hi));
            }
        }
    }
    return j;
}
#endif

}  // namespace

host_bytes read_file_range(int fd, std::uint64_t offset, std::uint64_t n, std::string_view label) {
    // An empty range succeeds without touching the descriptor, whatever the offset.
    if (n == 0) return {};
    const file_range range = file_range_of(fd, offset, n);
    if (range == file_range::beyond_end) fail_labelled(label, "failed to read ORVA tensor payload");
    if (range == file_range::held) {
        host_bytes bytes(n, true, offset % 4096);  // lands alike with the file: reads from storage go straight in
        read_exact_at(fd, offset, bytes.data(), n, label);
        return bytes;
    }
    // A source that states no size proves first that it has more than a
    // probe's worth before the whole buffer exists.
    constexpr std::uint64_t probe_bytes = 64u << 10;
    // A request for 1 MiB from a pipe reads 64 KiB first, and only when that succeeds allocates
    // the full buffer and reads the other 960 KiB.
    const std::uint64_t probe = std::min(n, probe_bytes);
    host_bytes first(probe, true);
    read_exact_at(fd, offset, first.data(), probe, label);
    if (probe == n) return first;
    // Not faulted in up front, because the source may still end before n bytes.
    host_bytes bytes(n, false);
    std::memcpy(bytes.data(), first.data(), probe);
    read_exact_at(fd, offset + probe, bytes.data() + probe, n - probe, label);
    return bytes;
}

namespace {

// The digest of stored bytes against their field, which validate_checksum_field passed.
void require_match(payload_digest& digest, const checksum_field& checksum, std::string_view label,
                   std::string_view tensor_name, std::string_view what) {
    if (!digest.matches(checksum)) fail_tensor(label, tensor_name, std::string(what) + " checksum mismatch");
}

}  // namespace

void verify_stored_bytes(const std::uint8_t* stored, std::size_t n, std::uint32_t checksum_type,
                         const checksum_field& checksum, std::string_view label, std::string_view tensor_name,
                         std::string_view what) {
    // The field is validated before the digest is built, so a malformed field is reported as such
    // and not as a mismatch. With n = 0 the digest of no bytes is still compared.
    validate_checksum_field(static_cast<std::int32_t>(checksum_type), checksum.data(), label, what);
    payload_digest digest(checksum_type);
    digest.update(stored, n);
    require_match(digest, checksum, label, tensor_name, what);
}

void verify_stored_range(int fd, std::uint64_t offset, std::uint64_t n, std::uint32_t checksum_type,
                         const checksum_field& checksum, std::string_view label, std::string_view tensor_name) {
    // Bounds the memory whatever the payload's size: 1.25 MiB is hashed as blocks of 512, 512 and
    // 256 KiB.
    constexpr std::uint64_t block_bytes = 512u << 10;
    validate_checksum_field(static_cast<std::int32_t>(checksum_type), checksum.data(), label, "payload");
    if (file_range_of(fd, offset, n) == file_range::beyond_end)
        fail_labelled(label, "failed to read ORVA tensor payload");
    // One block per thread for its life: fresh memory for every call would
    // cost more than the reads.
    thread_local std::vector<std::uint8_t> block;
    // Allocated on a thread's first non-empty range and then reused, each read overwriting what
    // the last one left.
    if (n != 0 && block.empty()) block.resize(block_bytes);
    payload_digest digest(checksum_type);
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t length = std::min(block_bytes, n - done);
        read_exact_at(fd, offset + done, block.data(), length, label);
        digest.update(block.data(), static_cast<std::size_t>(length));
        done += length;
    }
    require_match(digest, checksum, label, tensor_name, "payload");
}

void read_checked_payload(int fd, std::string_view label, std::string_view tensor_name, const stored_payload& payload,
                          std::uint64_t dst_ptr) {
    // Nothing here decompresses or unshuffles, so any other kind of payload is the caller's
    // mistake and raises invalid_argument.
    if (payload.tensor_flags != 0 || payload.compression_codec != value_of(codec::none) ||
        payload.stored_nbytes != payload.logical_nbytes)
        throw std::invalid_argument("read_checked_payload_fd: the payload must be stored as its logical bytes");
    // Handled before the null test, so an empty tensor needs no destination; its checksum must
    // match all the same.
    if (payload.stored_nbytes == 0) {
        verify_stored_bytes(nullptr, 0, payload.checksum_type, payload.checksum, label, tensor_name, "payload");
        return;
    }
    if (dst_ptr == 0) fail("ORVA decode destination pointer is null");
    auto* destination = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(dst_ptr));
    if (file_range_of(fd, payload.payload_offset, payload.stored_nbytes) == file_range::beyond_end)
        fail_labelled(label, "failed to read ORVA tensor payload");
    // The bytes land in the destination before they are verified, so its contents must not be used
    // when this function throws. The address must be host memory, since both the read and the
    // digest access it directly.
    read_exact_at(fd, payload.payload_offset, destination, payload.stored_nbytes, label);
    verify_stored_bytes(destination, payload.stored_nbytes, payload.checksum_type, payload.checksum, label,
                        tensor_name, "payload");
}

// Needs a non-zero elem_size that divides n, since a remainder would be left unwritten, and
// buffers that do not overlap. The vector loop, where compiled in, does the leading multiple of 16
// elements and the generic one the rest.
void unshuffle_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t elem_size) {
    const std::size_t m = n / elem_size;
    std::size_t done = 0;
#if defined(__SSE2__)
    done = unshuffle_sse2(in, out, m, elem_size);
#endif
    unshuffle_generic(in, out, m, elem_size, done);
}

// The inverse of unshuffle_bytes, with the same demands on its arguments. Two 4-byte elements 1 2
// 3 4 and 5 6 7 8 become 1 5 2 6 3 7 4 8.
void shuffle_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t elem_size) {
    const std::size_t m = n / elem_size;
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < elem_size; ++i) out[i * m + j] = in[j * elem_size + i];
}

// With a `landing`, which must have room for logical_nbytes, the result goes there and the
// returned buffer is empty; without one the result is returned. A failure can leave `landing`
// partly written.
host_bytes decode_stored_payload(int fd, std::string_view label, std::string_view tensor_name,
                                 const stored_payload& payload, std::string_view what, std::uint8_t* landing) {
    const bool compressed = has_flag(payload.tensor_flags, tensor_flag::compressed);
    const bool shuffled = has_flag(payload.tensor_flags, tensor_flag::byte_shuffled);
    // These checks need the record alone, so contradictory flags fail before the file is read.
    if (payload.tensor_flags > tensor_flags_known) fail_tensor(label, tensor_name, "has unknown tensor flags");
    if (!compressed && payload.compression_codec != value_of(codec::none))
        fail_tensor(label, tensor_name, "is uncompressed but has a non-NONE codec");
    if (shuffled && payload.shuffle_elem_size == 0) fail_tensor(label, tensor_name, "has zero shuffle element size");

    const bool zstd = compressed && payload.compression_codec == value_of(codec::zstd);
    std::optional<host_bytes> decompressed;
    // The shortcut is taken only for a range the file holds and a valid checksum field. Other
    // cases, and a shortcut that yields nothing, go through the ordinary read below, which raises
    // errors with the label and tensor name.
    if (zstd && payload.stored_nbytes >= read_ahead_at_least &&
        file_range_of(fd, payload.payload_offset, payload.stored_nbytes) == file_range::held &&
        checksum_field_is_valid(payload.checksum_type, payload.checksum))
        decompressed = decode_zstd_as_read(fd, payload.payload_offset, payload.stored_nbytes, payload.logical_nbytes,
                                           payload.checksum_type, payload.checksum);
    host_bytes decoded;
    if (!decompressed) {
        decoded = read_file_range(fd, payload.payload_offset, payload.stored_nbytes, label);
        // Verified before decompression, so damaged storage shows up as a checksum mismatch and
        // not as a zstd error.
        verify_stored_bytes(decoded.data(), decoded.size(), payload.checksum_type, payload.checksum, label, tensor_name,
                            what);
    }

    // Whether the logical bytes are already at `landing`.
    bool landed = false;
    if (compressed) {
        if (zstd) {
            if (decompressed) {
                // This result has a buffer of its own even when a landing area was given; the
                // unshuffle or the final copy moves it there.
                decoded = std::move(*decompressed);
            } else if (landing != nullptr && !shuffled) {
                // zstd_decompress does this check itself; calling zstd_decompress_into directly
                // needs it here, so that a frame of the wrong size fails before anything is
                // written to `landing`.
                check_zstd_frame(decoded, payload.logical_nbytes);
                zstd_decompress_into(landing, decoded, payload.logical_nbytes);
                // Frees the stored bytes early. The buffer is now empty, so `landed` has to exempt
                // it from the size comparisons that follow.
                decoded = host_bytes();
                landed = true;
            } else {
                decoded = zstd_decompress(decoded, payload.logical_nbytes);
            }
        } else if (payload.compression_codec != value_of(codec::none)) {
            fail("ORVA payload uses unknown compression codec; only ZSTD is supported");
        }
        // Also covers a payload flagged compressed with codec NONE, whose stored bytes pass
        // through unchanged and must already have the logical size.
        if (!landed && decoded.size() != payload.logical_nbytes)
            fail_tensor(label, tensor_name, "decoded size differs from logical size");
    } else if (payload.stored_nbytes != payload.logical_nbytes) {
        fail_tensor(label, tensor_name, "stored size differs from logical size");
    }

    if (shuffled) {
        const std::size_t e = payload.shuffle_elem_size;
        if (decoded.size() % e != 0) fail("ORVA byte-shuffled payload length is not divisible by element size");
        // One-byte elements have a single plane, so shuffling changes nothing and the step is
        // skipped. Nothing has landed yet at this point, because direct decompression is limited
        // to unshuffled payloads.
        if (e != 1 && !decoded.empty()) {
            if (decoded.size() != payload.logical_nbytes)
                fail_tensor(label, tensor_name, "final decoded size differs from logical size");
            if (landing != nullptr) {
                unshuffle_bytes(decoded.data(), landing, decoded.size(), e);
                decoded = host_bytes();
                landed = true;
            } else {
                // May be faulted in up front: the length divides evenly by e, so every byte gets
                // written.
                host_bytes unshuffled(decoded.size(), true);
                unshuffle_bytes(decoded.data(), unshuffled.data(), decoded.size(), e);
                decoded = std::move(unshuffled);
            }
        }
        if (!landed && decoded.size() != payload.logical_nbytes)
            fail_tensor(label, tensor_name, "final decoded size differs from logical size");
    }
    // Reached by uncompressed payloads, one-byte shuffles and unshuffled results of the read-ahead
    // path. An empty buffer may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (landing != nullptr && !landed) {
        if (!decoded.empty()) std::memcpy(landing, decoded.data(), decoded.size());
        decoded = host_bytes();
    }
    return decoded;
}

void copy_decoded_to_destination(std::uint64_t dst_ptr, bool dst_is_gpu, const host_bytes& decoded) {
    // Comes before the null test so that an empty tensor may have a null destination.
    if (decoded.empty()) return;
    if (dst_ptr == 0) fail("ORVA decode destination pointer is null");
    auto* dst = reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst_ptr));
    if (!dst_is_gpu) {
        copy_on_all_cores(dst, decoded.data(), decoded.size());
        return;
    }
    // fail does not return, so no case runs into the next.
    switch (copy_host_to_device_sync(dst, decoded.data(), decoded.size())) {
        case device_copy_status::ok: return;
        case device_copy_status::runtime_not_loaded:
            fail("ORVA decode destination is GPU but GPU runtime is not loaded");
        case device_copy_status::copy_failed: fail("ORVA decode cudaMemcpy HostToDevice failed");
        case device_copy_status::synchronize_failed: fail("ORVA decode cudaDeviceSynchronize failed");
    }
}

void require_tensor_checksum_size(std::size_t size) {
    if (size != checksum_field_size) fail("ORVA tensor checksum field must be 32 bytes");
}

void decode_payload_fd(int fd, std::string_view label, std::string_view tensor_name, const stored_payload& payload,
                       std::uint64_t dst_ptr, bool dst_is_gpu) {
    // Decodes completely into a host buffer first, so a payload that fails its checks leaves the
    // destination untouched, unlike read_checked_payload.
    host_bytes decoded = decode_stored_payload(fd, label, tensor_name, payload, "payload");
    copy_decoded_to_destination(dst_ptr, dst_is_gpu, decoded);
}

}  // namespace orvatensors
