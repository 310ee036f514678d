#include "container/host_bytes.hpp"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace orvatensors {
namespace {

constexpr std::size_t huge_page_bytes = 2u << 20;
// Released mappings of at least this size are kept, at most this many and
// this much in all; a kept one serves a request it exceeds by little.
constexpr std::size_t kept_at_least = huge_page_bytes;
constexpr std::size_t kept_count = 8;
constexpr std::size_t kept_bytes = 1536u << 20;
constexpr std::size_t kept_slack = 4u << 20;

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

    // Keeps the mapping, dropping the oldest ones beyond the bounds.
    void give(std::uint8_t* data, std::size_t bytes) noexcept {
        std::lock_guard lock(mutex_);
        try {
            kept_.emplace_back(data, bytes);
        } catch (...) {
            ::munmap(data, bytes);
            return;
        }
        total_ += bytes;
        while (kept_.size() > kept_count || total_ > kept_bytes) {
            total_ -= kept_.front().second;
            ::munmap(kept_.front().first, kept_.front().second);
            kept_.erase(kept_.begin());
        }
    }

private:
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

host_bytes::host_bytes(std::size_t size, bool will_fill) : size_(size) {
    if (size == 0) return;
    if (size < huge_page_bytes) {
        data_ = new std::uint8_t[size];
        return;
    }
    if (size >= kept_at_least) {
        data_ = kept_mappings().take(size, mapped_bytes_);
        if (data_ != nullptr) return;  // its pages are in already
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    mapped_bytes_ = size;
    ::madvise(p, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (will_fill) ::madvise(p, size, MADV_POPULATE_WRITE);  // best effort; older kernels fault lazily
#endif
}

host_bytes::host_bytes(host_bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

host_bytes& host_bytes::operator=(host_bytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
}

host_bytes::~host_bytes() { release(); }

void host_bytes::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_bytes_ >= kept_at_least) kept_mappings().give(data_, mapped_bytes_);
    else if (mapped_bytes_ != 0) ::munmap(data_, mapped_bytes_);
    else delete[] data_;
    data_ = nullptr;
}

}  // namespace orvatensors
