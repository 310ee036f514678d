#include "container/host_bytes.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvatensors {
namespace {

constexpr std::size_t huge_page_bytes = 2u << 20;
// Released mappings of at least this size are kept, at most this many and
// in all at most host_cache_limit() bytes; a kept one serves a request it
// exceeds by little.
constexpr std::size_t kept_at_least = huge_page_bytes;
constexpr std::size_t kept_count = 8;
constexpr std::size_t kept_slack = 4u << 20;
constexpr std::size_t default_kept_bytes = 256u << 20;
constexpr const char* kept_bytes_variable = "ORVATENSORS_HOST_CACHE_BYTES";

// A byte count with an optional K, M or G (binary) suffix; nullopt when the
// text is anything else or the count does not fit.
std::optional<std::size_t> parse_byte_count(std::string_view text) {
    std::size_t count = 0;
    const char* end = text.data() + text.size();
    // from_chars is given the end, so no terminator is needed.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    const auto [rest, error] = std::from_chars(text.data(), end, count);
    if (error != std::errc() || rest == text.data()) return std::nullopt;
    const std::string_view suffix(rest, static_cast<std::size_t>(end - rest));
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k") shift = 10;
    else if (suffix == "M" || suffix == "m") shift = 20;
    else if (suffix == "G" || suffix == "g") shift = 30;
    else if (!suffix.empty()) return std::nullopt;
    if (shift != 0 && count > (SIZE_MAX >> shift)) return std::nullopt;
    return count << shift;
}

// How many bytes of released mappings the process keeps: the environment's
// setting, read once; 0 keeps none.
std::size_t host_cache_limit() {
    const char* text = std::getenv(kept_bytes_variable);
    if (text == nullptr || *text == '\0') return default_kept_bytes;
    if (const auto count = parse_byte_count(text)) return *count;
    std::fprintf(stderr,
                 "orvatensors: %s=%s is not a byte count (such as 268435456 or 256M); keeping at most %zu bytes\n",
                 kept_bytes_variable, text, default_kept_bytes);
    return default_kept_bytes;
}

class mapping_cache {
public:
    // A kept mapping that fits `size` (its size returned through `bytes`), or null.
    std::uint8_t* take(std::size_t size, std::size_t& bytes) {
        std::lock_guard lock(mutex_);
        std::size_t best = kept_.size();
        for (std::size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i].second >= size && kept_[i].second <= 2 * size + kept_slack &&
                (best == kept_.size() || kept_[i].second < kept_[best].second))
                best = i;
        if (best == kept_.size()) return nullptr;
        auto [data, mapped] = kept_[best];
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
        total_ -= mapped;
        bytes = mapped;
        return data;
    }

    // Keeps the mapping, dropping the oldest ones beyond the bounds; one
    // larger than the whole bound goes at once.
    void give(std::uint8_t* data, std::size_t bytes) noexcept {
        if (bytes > limit_) {
            ::munmap(data, bytes);
            return;
        }
        std::lock_guard lock(mutex_);
        try {
            kept_.emplace_back(data, bytes);
        } catch (...) {
            ::munmap(data, bytes);
            return;
        }
        total_ += bytes;
        while (kept_.size() > kept_count || total_ > limit_) {
            total_ -= kept_.front().second;
            ::munmap(kept_.front().first, kept_.front().second);
            kept_.erase(kept_.begin());
        }
    }

private:
    const std::size_t limit_ = host_cache_limit();
    std::mutex mutex_;
    std::vector<std::pair<std::uint8_t*, std::size_t>> kept_;  // oldest first
    std::size_t total_ = 0;
};

// Never destroyed: buffers may be released while the process exits.
mapping_cache& kept_mappings() {
    static auto* cache = new mapping_cache;
    return *cache;
}

}  // namespace

host_bytes::host_bytes(std::size_t size, bool will_fill, std::size_t phase) : size_(size) {
    if (size == 0) return;
    if (size < huge_page_bytes) {
        data_ = new std::uint8_t[size];
        return;
    }
    phase_ = phase % 4096;
    const std::size_t wanted = size + phase_;
    std::uint8_t* mapping = kept_mappings().take(wanted, mapped_bytes_);
    if (mapping == nullptr) {  // a kept one has its pages in already
        void* p = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        mapping = static_cast<std::uint8_t*>(p);
        mapped_bytes_ = wanted;
        ::madvise(p, wanted, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        if (will_fill) ::madvise(p, wanted, MADV_POPULATE_WRITE);  // best effort; older kernels fault lazily
#endif
    }
    data_ = mapping + phase_;
}

host_bytes::host_bytes(host_bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)), phase_(std::exchange(other.phase_, 0)) {}

host_bytes& host_bytes::operator=(host_bytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
        phase_ = std::exchange(other.phase_, 0);
    }
    return *this;
}

host_bytes::~host_bytes() { release(); }

void host_bytes::release() noexcept {
    if (data_ == nullptr) return;
    std::uint8_t* mapping = data_ - phase_;
    if (mapped_bytes_ >= kept_at_least) kept_mappings().give(mapping, mapped_bytes_);
    else if (mapped_bytes_ != 0) ::munmap(mapping, mapped_bytes_);
    else delete[] data_;
    data_ = nullptr;
    phase_ = 0;
}

}  // namespace orvatensors
