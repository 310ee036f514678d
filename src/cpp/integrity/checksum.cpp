#include "integrity/checksum.hpp"
#include "integrity/openssl_owner.hpp"

#include <immintrin.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/failure.hpp"
#include "common/format.hpp"
#include "common/huge_pages.hpp"
#include "common/positioned_io.hpp"

namespace orvatensors {
namespace {

// table[0] is the classic byte table; table[k] advances a byte by k further
// zero bytes, which lets the loop fold 16 input bytes per step.
constexpr int crc_slices = 16;
using crc_tables = std::array<std::array<std::uint32_t, 256>, crc_slices>;

constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
        t[0][i] = r;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < crc_slices; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    return t;
}

constexpr crc_tables crc_table = make_crc_tables();
static_assert(crc_table[0][1] == 0x77073096u);
static_assert(std::endian::native == std::endian::little, "the sliced CRC loop assumes little-endian words");

// Ranges being read block by block at this moment, and whether they are too
// many for reader threads: a reader pays only where it finds a core beside
// its caller. Past half the process's cores (several files hashed at once
// on every core) the readers would take cores from the callers, so they
// stop reading ahead and the callers read each block themselves.
std::atomic<unsigned> ranges_open{0};

bool crowded(unsigned cores) { return 2 * ranges_open.load(std::memory_order_relaxed) > cores; }

struct open_range {
    open_range() { ranges_open.fetch_add(1, std::memory_order_relaxed); }
    ~open_range() { ranges_open.fetch_sub(1, std::memory_order_relaxed); }
    open_range(const open_range&) = delete;
    open_range& operator=(const open_range&) = delete;
};

// The blocks of a file range read in order by a thread of its own, up to
// ring_blocks - 1 ahead of the caller, into buffers on huge pages (faulted
// in a huge page at a time) that the blocks take in turn: on a busy machine
// the reader may wait its turn for a core, and the blocks it read meanwhile
// keep the caller going. One thread per range, not per block: starting a
// thread costs the caller more than reading a block. The caller, whose work
// is the one that counts, makes no system call while the reader keeps
// ahead (on a virtual machine each wake costs the waker tens of
// microseconds): a reader that finds the ring full looks again shortly
// instead of being woken. A caller that catches up reads the next block
// itself when the reader has not begun it, so a reader kept off its core
// never holds the caller up; it waits only for a block being read.
// Where ranges are too many for their readers (crowded), a range is read by
// its caller alone, and readers already running stop reading ahead.
class block_reader {
public:
    static constexpr std::uint64_t ring_blocks = 8;

    block_reader(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t block)
        : fd_(fd), offset_(offset), length_(length), block_(block), blocks_((length + block - 1) / block),
          cores_(blocks_ < 2 ? 1 : process_cores()),      // asked only where there is something to read ahead
          reads_inline_(blocks_ < 2 || crowded(cores_)),  // nothing to read ahead, or no core for it
          ring_(reads_inline_ ? 1 : ring_blocks),
          large_(ring_ * block >= huge_page_bytes ? huge_page_buffer(ring_ * block) : huge_page_buffer()),
          small_(large_.data() != nullptr ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(ring_ * block)),
          buffers_(large_.data() != nullptr ? large_.data() : small_.get()) {
        if (reads_inline_) return;
        try {
            reader_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            reads_inline_ = true;  // no thread to be had: the caller reads each block itself
            ring_ = 1;
        }
    }
    ~block_reader() {
        if (reads_inline_) return;
        stopping_.store(true, std::memory_order_release);
        reader_.join();
    }
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t size_of(std::uint64_t index) const { return std::min(block_, length_ - index * block_); }

    // Block `index` (taken in order, each once), or null when it could not be read.
    const std::uint8_t* take(std::uint64_t index) {
        std::uint8_t* buffer = slot(index);
        if (reads_inline_) return read(index, buffer) ? buffer : nullptr;
        // The blocks before this one are done with: their buffers may be refilled.
        taken_.store(index, std::memory_order_release);
        if (ready(index)) return buffer;
        std::uint64_t unclaimed = index;
        if (next_.compare_exchange_strong(unclaimed, index + 1, std::memory_order_acq_rel))
            return read(index, buffer) ? buffer : nullptr;
        std::unique_lock lock(mutex_);
        caller_waits_for_ = index;
        caller_moved_.wait(lock, [&] { return ready(index) || failed_.load(std::memory_order_acquire); });
        caller_waits_for_ = no_block;
        return ready(index) ? buffer : nullptr;
    }

private:
    static constexpr std::uint64_t no_block = UINT64_MAX;
    // How long a reader that finds the ring full waits before it looks again:
    // the caller digests a small share of the ring meanwhile.
    static constexpr std::chrono::microseconds full_ring_pause{200};

    std::uint8_t* slot(std::uint64_t index) const { return buffers_ + (index % ring_) * block_; }
    bool ready(std::uint64_t index) const {
        return filled_[index % ring_blocks].load(std::memory_order_acquire) == index + 1;
    }

    bool read(std::uint64_t index, std::uint8_t* buffer) const {
        const std::uint64_t n = size_of(index);
        return read_at_most(fd_, buffer, n, offset_ + index * block_).complete(n);
    }

    void run() noexcept {
        for (;;) {
            std::uint64_t index = next_.load(std::memory_order_acquire);
            if (index >= blocks_ || stopping_.load(std::memory_order_acquire) || crowded(cores_)) return;
            // A buffer is free once the caller took a later block than the
            // one it held.
            if (index >= taken_.load(std::memory_order_acquire) + ring_blocks) {
                std::this_thread::sleep_for(full_ring_pause);
                continue;
            }
            if (!next_.compare_exchange_strong(index, index + 1, std::memory_order_acq_rel)) continue;  // the caller's
            const bool complete = read(index, slot(index));
            if (complete) filled_[index % ring_blocks].store(index + 1, std::memory_order_release);
            else failed_.store(true, std::memory_order_release);
            {
                std::lock_guard lock(mutex_);
                if (caller_waits_for_ == index) caller_moved_.notify_one();
            }
            if (!complete) return;
        }
    }

    int fd_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::uint64_t block_;
    std::uint64_t blocks_;
    open_range open_;
    unsigned cores_;
    bool reads_inline_;
    std::uint64_t ring_;  // buffers: ring_blocks when read ahead, else one
    huge_page_buffer large_;
    std::unique_ptr<std::uint8_t[]> small_;
    std::uint8_t* buffers_;
    std::mutex mutex_;
    std::condition_variable caller_moved_;                          // the caller may go on
    std::atomic<std::uint64_t> next_{0};                            // the first block nobody has begun to read
    std::atomic<std::uint64_t> taken_{0};                           // the block the caller holds
    std::array<std::atomic<std::uint64_t>, ring_blocks> filled_{};  // per buffer: 1 + the block it holds
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopping_{false};
    std::uint64_t caller_waits_for_ = no_block;  // while the caller waits: the block being read for it
    std::thread reader_;                         // last: started once everything it uses exists
};

// Hands consume() the bytes [offset, offset + length) of fd block by block,
// in order, reading the next block on a second thread while consume() works
// on the one before: the reads then cost no time of their own.
template <class Consume>
void consume_file_range(int fd, std::string_view label, std::uint64_t offset, std::uint64_t length, Consume&& consume) {
    if (length == 0) return;
    block_reader reader(fd, offset, length, std::min(length, checksum_block_bytes));
    for (std::uint64_t index = 0; index < reader.blocks(); ++index) {
        const std::uint8_t* bytes = reader.take(index);
        if (bytes == nullptr) fail_labelled(label, "failed to read ORVA tensor payload");
        consume(bytes, reader.size_of(index));
    }
}

void check_payload_range(std::string_view label, std::uint64_t header_length, std::uint64_t file_size) {
    if (file_size < header_length) fail(std::string(label) + ": header length exceeds file size");
}

// Takes and returns the inverted register.
std::uint32_t crc32_sliced(std::uint32_t r, const std::uint8_t* p, std::size_t length) {
    while (length >= crc_slices) {
        std::uint32_t w0, w1, w2, w3;
        std::memcpy(&w0, p, 4);
        std::memcpy(&w1, p + 4, 4);
        std::memcpy(&w2, p + 8, 4);
        std::memcpy(&w3, p + 12, 4);
        w0 ^= r;
        r = crc_table[15][w0 & 0xFF] ^ crc_table[14][(w0 >> 8) & 0xFF] ^ crc_table[13][(w0 >> 16) & 0xFF] ^
            crc_table[12][w0 >> 24] ^ crc_table[11][w1 & 0xFF] ^ crc_table[10][(w1 >> 8) & 0xFF] ^
            crc_table[9][(w1 >> 16) & 0xFF] ^ crc_table[8][w1 >> 24] ^ crc_table[7][w2 & 0xFF] ^
            crc_table[6][(w2 >> 8) & 0xFF] ^ crc_table[5][(w2 >> 16) & 0xFF] ^ crc_table[4][w2 >> 24] ^
            crc_table[3][w3 & 0xFF] ^ crc_table[2][(w3 >> 8) & 0xFF] ^ crc_table[1][(w3 >> 16) & 0xFF] ^
            crc_table[0][w3 >> 24];
        p += crc_slices;
        length -= crc_slices;
    }
    while (length-- > 0) r = (r >> 8) ^ crc_table[0][(r ^ *p++) & 0xFF];
    return r;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x times the folding constants, plus the next block.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folds 64-byte blocks with carry-less multiplication and reduces the
// remainder polynomial with Barrett's method; `length` is a multiple of 16
// and at least 64. Takes and returns the inverted register.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_clmul(std::uint32_t r, const std::uint8_t* p,
                                                                   std::size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; p += 64, length -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(fold(fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
    for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k3k4, load(p));

    // 128 bits to 64, then 64 to 32.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), _mm_srli_si128(x1, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

const bool cpu_has_clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace

std::uint32_t crc32_update(std::uint32_t running, const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t r = ~running;
    if (cpu_has_clmul && length >= 64) {
        const std::size_t folded = length & ~std::size_t{15};
        r = crc32_clmul(r, p, folded);
        p += folded;
        length -= folded;
    }
    return ~crc32_sliced(r, p, length);
}

namespace {

enum class field_problem { none, crc32_tail, checksum_less_nonzero, unknown_type };

field_problem checksum_field_problem(std::int32_t type, const std::uint8_t* field) {
    auto nonzero_from = [field](std::size_t first) {
        return std::any_of(field + first, field + checksum_field_size, [](std::uint8_t b) { return b != 0; });
    };
    switch (type) {
        case value_of(checksum_kind::sha256): return field_problem::none;
        case value_of(checksum_kind::crc32): return nonzero_from(4) ? field_problem::crc32_tail : field_problem::none;
        case value_of(checksum_kind::none):
            return nonzero_from(0) ? field_problem::checksum_less_nonzero : field_problem::none;
        default: return field_problem::unknown_type;
    }
}

}  // namespace

bool checksum_field_is_valid(std::uint32_t type, const checksum_field& field) {
    return checksum_field_problem(static_cast<std::int32_t>(type), field.data()) == field_problem::none;
}

void validate_checksum_field(std::int32_t type, const std::uint8_t* field, std::string_view label,
                             std::string_view what) {
    switch (checksum_field_problem(type, field)) {
        case field_problem::none: return;
        case field_problem::crc32_tail:
            fail(std::string(label) + ": CRC32 " + std::string(what) + " checksum must use only the first 4 bytes");
        case field_problem::checksum_less_nonzero:
            fail(std::string(label) + ": checksum-less " + std::string(what) + " must use a zero checksum field");
        case field_problem::unknown_type:
            fail(std::string(label) + ": " + std::string(what) + " uses unknown checksum type");
    }
}

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    // The rest of the queue belongs to the same failure; left there, it would
    // become the reason of a later, unrelated message on this thread.
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

sha256_stream::sha256_stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fail("OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text());
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        fail("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
}

void sha256_stream::update_locked(const void* data, std::size_t length) {
    if (finished_) throw std::logic_error("sha256_stream: update after finish");
    if (EVP_DigestUpdate(ctx_.get(), data, length) != 1)
        fail("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
}

void sha256_stream::update(const void* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    update_locked(data, length);
}

void sha256_stream::update_from_file(int fd, std::string_view label, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    if (finished_) throw std::logic_error("sha256_stream: update after finish");
    consume_file_range(fd, label, offset, length,
                       [this](const std::uint8_t* bytes, std::uint64_t n) { update_locked(bytes, n); });
}

sha256_digest sha256_stream::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) throw std::logic_error("sha256_stream: finished twice");
    finished_ = true;
    sha256_digest digest{};
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &digest_length) != 1)
        fail("OpenSSL EVP_DigestFinal_ex(SHA256) failed: " + openssl_error_text());
    if (digest_length != digest.size()) fail("OpenSSL SHA256 digest length mismatch");
    return digest;
}

sha256_digest sha256_buffer(const void* data, std::size_t length) {
    sha256_stream stream;
    stream.update(data, length);
    return stream.finish();
}

sha256_digest sha256_file_range(int fd, std::string_view label, std::uint64_t offset, std::uint64_t length) {
    sha256_stream stream;
    stream.update_from_file(fd, label, offset, length);
    return stream.finish();
}

void read_exact_at(int fd, std::uint64_t offset, void* buffer, std::uint64_t n, std::string_view label) {
    if (!read_from_storage(fd, buffer, n, offset).complete(n))
        fail_labelled(label, "failed to read ORVA tensor payload");
}

std::uint32_t payload_crc32_fd(int fd, std::string_view label, std::uint64_t header_length, std::uint64_t file_size) {
    check_payload_range(label, header_length, file_size);
    std::uint32_t crc = 0;
    consume_file_range(fd, label, header_length, file_size - header_length,
                       [&crc](const std::uint8_t* bytes, std::uint64_t n) { crc = crc32_update(crc, bytes, n); });
    return crc;
}

sha256_digest payload_sha256_fd(int fd, std::string_view label, std::uint64_t header_length, std::uint64_t file_size) {
    check_payload_range(label, header_length, file_size);
    return sha256_file_range(fd, label, header_length, file_size - header_length);
}

payload_digest::payload_digest(std::uint32_t type) : type_(type) {
    if (type_ != value_of(checksum_kind::sha256)) return;
    sha_.reset(EVP_MD_CTX_new());
    if (!sha_) fail("OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text());
    if (EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1)
        fail("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
}

void payload_digest::update(const void* data, std::size_t length) {
    if (type_ == value_of(checksum_kind::crc32)) {
        crc_ = crc32_update(crc_, data, length);
    } else if (sha_ && EVP_DigestUpdate(sha_.get(), data, length) != 1) {
        fail("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
    }
}

checksum_field payload_digest::field() {
    checksum_field field{};
    if (type_ == value_of(checksum_kind::crc32)) {
        for (std::size_t i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
    } else if (sha_) {
        unsigned int digest_length = 0;
        if (EVP_DigestFinal_ex(sha_.get(), field.data(), &digest_length) != 1 || digest_length != field.size())
            fail("OpenSSL SHA256 digest finalization failed: " + openssl_error_text());
    }
    return field;
}

bool payload_digest::matches(const checksum_field& expected) {
    if (type_ != value_of(checksum_kind::crc32) && !sha_) return true;
    const checksum_field got = field();
    // A CRC-32 occupies the first four bytes; the rest of its field is not compared.
    const std::size_t compared = type_ == value_of(checksum_kind::crc32) ? 4 : got.size();
    return std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(compared), expected.begin());
}

checksum_field make_checksum_field(std::uint32_t type, const void* data, std::size_t length) {
    if (type > value_of(checksum_kind::sha256)) throw std::logic_error("make_checksum_field: unknown checksum type");
    payload_digest digest(type);
    digest.update(data, length);
    return digest.field();
}

}  // namespace orvatensors
