#include "container/byte_source.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/failure.hpp"
#include "common/positioned_io.hpp"

namespace orvatensors {
namespace {

// The first read-ahead; a header that outgrows it is long, and the next
// refills read whole huge pages' worth (their buffers are faulted in a huge
// page at a time, and kept for the next parse), up to the largest.
constexpr std::uint64_t first_window = 64u << 10;
constexpr std::uint64_t second_window = 2u << 20;
constexpr std::uint64_t largest_window = 8u << 20;
// Views beyond the window are gathered in growing steps, so memory grows with
// the bytes that really arrived, whatever size the caller stated.
constexpr std::uint64_t first_large_step = 1u << 20;
constexpr std::uint64_t largest_large_step = 64u << 20;

}  // namespace

byte_source::byte_source(const void* buffer, std::uint64_t size, std::string label, std::string context)
    : buffer_(static_cast<const std::uint8_t*>(buffer)), size_(size), label_(std::move(label)),
      context_(std::move(context)) {}

byte_source::byte_source(int fd, std::uint64_t size, std::string label, std::string context)
    : fd_(fd), size_(size), label_(std::move(label)), context_(std::move(context)) {}

void byte_source::set_size(std::uint64_t size) {
    size_ = size;
    if (window_start_ >= size_) window_length_ = 0;
    else window_length_ = std::min(window_length_, size_ - window_start_);
}

void byte_source::fail(std::string_view sentence) const { fail_labelled(label_, sentence); }

void byte_source::fail_read() const { fail("failed to read " + context_); }

void byte_source::check_bounds(std::uint64_t n) const {
    if (n > size_ || cursor_ > size_ - n) fail("unexpected EOF while parsing " + context_);
}

void byte_source::pread_exact(std::uint64_t position, std::uint8_t* destination, std::uint64_t n) const {
    if (!read_at_most(fd_, destination, n, position).complete(n)) fail_read();
}

const std::uint8_t* byte_source::descriptor_view(std::uint64_t n) {
    if (const std::uint8_t* p = fast_view(n)) return p;
    if (n > largest_window) {
        large_view_.clear();
        for (std::uint64_t done = 0; done < n;) {
            const std::uint64_t step = std::min({n - done, std::max(done, first_large_step), largest_large_step});
            large_view_.resize(done + step);
            pread_exact(cursor_ + done, large_view_.data() + done, step);
            done += step;
        }
        return large_view_.data();
    }
    // Refill from the cursor: at least n bytes, ahead as far as the window
    // allows but never past the stated size.
    next_window_ = next_window_ == 0 ? first_window
                                     : std::min(std::max(next_window_ * 4, second_window), largest_window);
    const std::uint64_t want = std::min(std::max(n, next_window_), size_ - cursor_);
    if (want > window_.size()) {
        window_ = host_bytes();
        // The size asked for, whatever the file holds: a buffer of the window's
        // full size is kept and reused by later parses.
        window_ = host_bytes(std::max(want, std::min(next_window_, largest_window)), false);
    }
    window_start_ = cursor_;
    window_length_ = 0;
    const positioned_read_result got = read_at_most(fd_, window_.data(), want, window_start_);
    // The bytes asked for must all arrive; the read-ahead may stop short.
    if (got.bytes < n) fail_read();
    window_length_ = got.bytes;
    return window_.data();
}

std::string_view byte_source::read_view(std::uint64_t n) {
    check_bounds(n);
    if (n == 0) return {};
    const std::uint8_t* p = buffer_ != nullptr ? buffer_ + cursor_ : descriptor_view(n);
    cursor_ += n;
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

void byte_source::read_exact(void* destination, std::uint64_t n) {
    check_bounds(n);
    if (n == 0) return;
    auto* out = static_cast<std::uint8_t*>(destination);
    if (buffer_ != nullptr) std::memcpy(out, buffer_ + cursor_, n);
    else if (n > largest_window) pread_exact(cursor_, out, n);
    else std::memcpy(out, descriptor_view(n), n);
    cursor_ += n;
}

void byte_source::read_at(std::uint64_t position, void* destination, std::uint64_t n) {
    if (n > size_ || position > size_ - n) fail("unexpected EOF while reading " + context_);
    if (n == 0) return;
    auto* out = static_cast<std::uint8_t*>(destination);
    if (buffer_ != nullptr) std::memcpy(out, buffer_ + position, n);
    else pread_exact(position, out, n);
}

}  // namespace orvatensors
