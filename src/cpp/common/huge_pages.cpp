/*
 * Maps more anonymous memory than asked, then unmaps both ends so that the rest starts on a 2 MiB
 * boundary. Release recomputes the mapped length from the byte count, so it needs the size first
 * asked for.
 */
#include "common/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace orvatensors {
namespace {

std::size_t page_bytes() {
    static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_bytes() - 1) / page_bytes() * page_bytes(); }

}  // namespace

void* map_on_huge_pages(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    const std::size_t length = whole_pages(bytes);
    // A page-aligned mapping this much longer holds an aligned start.
    const std::size_t slack = huge_page_bytes - page_bytes();
    // Keeps length + slack from wrapping round to a small mapping.
    if (length > SIZE_MAX - slack) return nullptr;
    void* mapped = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* raw = static_cast<std::uint8_t*>(mapped);
    // Distance to the next boundary: a start 4096 bytes short of one gives 4096. The outer
    // remainder turns a full 2 MiB, from an aligned start, into 0.
    const std::size_t head = (huge_page_bytes - reinterpret_cast<std::uintptr_t>(raw) % huge_page_bytes) %
                             huge_page_bytes;
    if (head != 0) ::munmap(raw, head);
    if (slack - head != 0) ::munmap(raw + head + length, slack - head);
    ::madvise(raw + head, length, MADV_HUGEPAGE);  // advice only
    return raw + head;
}

void release_huge_page_mapping(void* data, std::size_t bytes) noexcept {
    if (data != nullptr) ::munmap(data, whole_pages(bytes));
}

huge_page_buffer::huge_page_buffer(std::size_t bytes) : data_(map_on_huge_pages(bytes)), size_(bytes) {
    // Null for zero bytes is an empty buffer, not a failure.
    if (data_ == nullptr && bytes != 0) throw std::bad_alloc();
}

}  // namespace orvatensors
