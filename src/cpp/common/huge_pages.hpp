#pragma once
// Anonymous memory on huge pages. On a virtual machine the host takes part in
// every page fault, so a fresh 2 MiB page costs about what a fresh 4 KiB one
// does: large buffers that are faulted in anew (per call, per process) start
// on a huge page boundary and ask for huge pages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace orvatensors {

constexpr std::size_t huge_page_bytes = 2u << 20;

// A private anonymous mapping of `bytes` (rounded up to whole pages) that
// starts on a huge page boundary and is advised to use huge pages; null when
// none can be had. Release it with release_huge_page_mapping(p, bytes).
void* map_on_huge_pages(std::size_t bytes);
void release_huge_page_mapping(void* data, std::size_t bytes) noexcept;

// An owned buffer of map_on_huge_pages; throws std::bad_alloc when memory is short.
class huge_page_buffer {
public:
    huge_page_buffer() = default;
    explicit huge_page_buffer(std::size_t bytes);
    huge_page_buffer(huge_page_buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    huge_page_buffer& operator=(huge_page_buffer&& other) noexcept {
        if (this != &other) {
            release_huge_page_mapping(data_, size_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    huge_page_buffer(const huge_page_buffer&) = delete;
    huge_page_buffer& operator=(const huge_page_buffer&) = delete;
    ~huge_page_buffer() { release_huge_page_mapping(data_, size_); }

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// For containers that may grow large: storage of 2 MiB or more comes from
// map_on_huge_pages, less from the heap.
template <class T>
struct huge_page_allocator {
    using value_type = T;

    huge_page_allocator() = default;
    template <class U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < huge_page_bytes) return std::allocator<T>().allocate(n);
        void* data = map_on_huge_pages(n * sizeof(T));
        if (data == nullptr) throw std::bad_alloc();
        return static_cast<T*>(data);
    }
    void deallocate(T* data, std::size_t n) noexcept {
        if (n * sizeof(T) < huge_page_bytes) std::allocator<T>().deallocate(data, n);
        else release_huge_page_mapping(data, n * sizeof(T));
    }

    friend bool operator==(const huge_page_allocator&, const huge_page_allocator&) { return true; }
};

}  // namespace orvatensors
