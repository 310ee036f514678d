#include "module/object_arenas_py.hpp"

#include "common/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace orvatensors::binding {
namespace {

// Reserved address space per mapping; only the arenas handed out are ever
// touched, and the rest goes back when the outermost scope ends.
constexpr std::size_t chunk_bytes = 64u << 20;

std::size_t page_bytes() {
    static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

bool same_allocator(const PyObjectArenaAllocator& a, const PyObjectArenaAllocator& b) {
    return a.ctx == b.ctx && a.alloc == b.alloc && a.free == b.free;
}

// Whether the allocator's arenas are whole anonymous mappings that its free
// unmaps, as the interpreter's own are: then arenas of either kind may be
// released by either. Tried once per allocator on one page.
bool releases_by_unmapping(const PyObjectArenaAllocator& allocator) {
    static PyObjectArenaAllocator tried{};
    static bool answer = false;
    if (same_allocator(allocator, tried)) return answer;
    tried = allocator;
    answer = false;
    if (allocator.alloc == nullptr || allocator.free == nullptr) return false;
    const std::size_t page = page_bytes();
    void* arena = allocator.alloc(allocator.ctx, page);
    if (arena == nullptr) return false;
    unsigned char resident = 0;
    const bool mapped = reinterpret_cast<std::uintptr_t>(arena) % page == 0 && ::mincore(arena, page, &resident) == 0;
    allocator.free(allocator.ctx, arena, page);
    answer = mapped && ::mincore(arena, page, &resident) != 0 && errno == ENOMEM;
    return answer;
}

// The mapping arenas are carved from. The scope is entered and left with
// the interpreter lock held, but interpreters with locks of their own share
// the arena allocator, so the carving itself is guarded.
struct carving {
    int depth = 0;
    PyObjectArenaAllocator previous{};
    std::byte* next = nullptr;
    std::byte* end = nullptr;
};
carving state;
std::mutex carving_mutex;

void release_rest() {
    if (state.next != nullptr && state.end > state.next)
        ::munmap(state.next, static_cast<std::size_t>(state.end - state.next));
    state.next = state.end = nullptr;
}

// A fresh mapping of at least `size` bytes to carve from, or false.
bool map_chunk(std::size_t size) {
    const std::size_t length = round_up(std::max(size, chunk_bytes), huge_page_bytes);
    void* mapped = map_on_huge_pages(length);
    if (mapped == nullptr) return false;
    release_rest();
    state.next = static_cast<std::byte*>(mapped);
    state.end = state.next + length;
    return true;
}

void* allocate_arena(void*, std::size_t size) {
    const std::lock_guard lock(carving_mutex);
    const std::size_t bytes = round_up(size, page_bytes());
    if (static_cast<std::size_t>(state.end - state.next) < bytes && !map_chunk(bytes))
        return state.previous.alloc(state.previous.ctx, size);
    void* arena = state.next;
    state.next += bytes;
    return arena;
}

// What the interpreter's own allocator does, so that arenas from either
// may be released by either.
void free_arena(void*, void* arena, std::size_t size) { ::munmap(arena, size); }

}  // namespace

huge_page_arenas::huge_page_arenas() {
    if (state.depth > 0) {
        ++state.depth;
        engaged_ = true;
        return;
    }
    PyObjectArenaAllocator current{};
    PyObject_GetArenaAllocator(&current);
    if (!releases_by_unmapping(current)) return;
    state.previous = current;
    PyObjectArenaAllocator ours{nullptr, allocate_arena, free_arena};
    PyObject_SetArenaAllocator(&ours);
    state.depth = 1;
    engaged_ = true;
}

huge_page_arenas::~huge_page_arenas() {
    if (!engaged_ || --state.depth > 0) return;
    // Whoever replaced the allocator meanwhile keeps theirs.
    PyObjectArenaAllocator current{};
    PyObject_GetArenaAllocator(&current);
    if (current.alloc == allocate_arena) PyObject_SetArenaAllocator(&state.previous);
    const std::lock_guard lock(carving_mutex);
    release_rest();
}

}  // namespace orvatensors::binding
