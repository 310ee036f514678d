#pragma once
// The one input abstraction of the container readers: bytes from a memory
// buffer or from a descriptor, bounded by a stated size, with the truncation
// and read-failure messages every reader shares.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/host_bytes.hpp"

namespace orvatensors {

class byte_source {
public:
    // Reads from memory. A null buffer reads nothing: every read fails as a
    // descriptor read would.
    byte_source(const void* buffer, std::uint64_t size, std::string label, std::string context);
    // Reads from an open descriptor with positioned reads only; the descriptor
    // is neither moved nor closed.
    byte_source(int fd, std::uint64_t size, std::string label, std::string context);

    byte_source(const byte_source&) = delete;
    byte_source& operator=(const byte_source&) = delete;

    std::uint64_t size() const { return size_; }
    // Lowers the readable size (the area past it is hidden from every read).
    void set_size(std::uint64_t size);
    std::uint64_t cursor() const { return cursor_; }
    std::uint64_t remaining() const { return cursor_ < size_ ? size_ - cursor_ : 0; }
    const std::string& label() const { return label_; }
    const std::string& context() const { return context_; }
    // True when views stay valid for the life of the source (memory-backed).
    bool views_are_stable() const { return buffer_ != nullptr; }

    void read_exact(void* destination, std::uint64_t n);
    void read_at(std::uint64_t position, void* destination, std::uint64_t n);

    std::uint8_t read_u8() { return read_scalar<std::uint8_t>(); }
    std::uint16_t read_u16() { return read_scalar<std::uint16_t>(); }
    std::uint32_t read_u32() { return read_scalar<std::uint32_t>(); }
    std::uint64_t read_u64() { return read_scalar<std::uint64_t>(); }

    // The n bytes at the cursor, which then moves past them. The view lives
    // until the next read unless views_are_stable().
    std::string_view read_view(std::uint64_t n);

    // Throws "<label>: <sentence>".
    [[noreturn]] void fail(std::string_view sentence) const;

private:
    template <class T>
    T read_scalar() {
        T value;
        const std::uint8_t* p = fast_view(sizeof(T));
        if (p == nullptr) p = reinterpret_cast<const std::uint8_t*>(read_view(sizeof(T)).data());
        else cursor_ += sizeof(T);
        std::memcpy(&value, p, sizeof(T));
        return value;
    }

    // The bytes [cursor, cursor + n) when they are at hand without a check or
    // a system call; null otherwise (the cursor does not move).
    const std::uint8_t* fast_view(std::uint64_t n) const {
        if (buffer_ != nullptr) return n <= size_ && cursor_ <= size_ - n ? buffer_ + cursor_ : nullptr;
        if (cursor_ >= window_start_ && n <= window_length_ && cursor_ - window_start_ <= window_length_ - n)
            return window_.data() + (cursor_ - window_start_);
        return nullptr;
    }

    void check_bounds(std::uint64_t n) const;
    const std::uint8_t* descriptor_view(std::uint64_t n);
    void pread_exact(std::uint64_t position, std::uint8_t* destination, std::uint64_t n) const;
    [[noreturn]] void fail_read() const;

    const std::uint8_t* buffer_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t cursor_ = 0;
    std::string label_;
    std::string context_;

    // Read-ahead of descriptor-backed sources: the bytes [window_start_,
    // window_start_ + window_length_) of the file. It grows as the header
    // proves long, so small headers cost one small read and large ones few.
    host_bytes window_;
    std::uint64_t window_start_ = 0;
    std::uint64_t window_length_ = 0;
    std::uint64_t next_window_ = 0;
    // Holds views too large for the window.
    std::vector<std::uint8_t> large_view_;
};

}  // namespace orvatensors
