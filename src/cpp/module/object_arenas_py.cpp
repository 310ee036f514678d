#include "module/object_arenas_py.hpp"

#include "common/huge_pages.hpp"

#include <dlfcn.h>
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

// The interpreter's own allocator is {null, two static functions of the
// interpreter}. They are not exported, so they are told by the image they lie
// in: the one that holds PyObject_GetArenaAllocator (libpython, or the
// executable it is linked into), whose code installs no other. An allocator
// that someone installed lives in their own library (only an application
// linking the interpreter in could install one from that image); whatever
// is not plainly the interpreter's own is left alone.
bool in_interpreter_image(const void* code) {
    static const void* const interpreter_base = [] {
        Dl_info info{};
        return ::dladdr(reinterpret_cast<const void*>(&PyObject_GetArenaAllocator), &info) != 0 ? info.dli_fbase
                                                                                                : nullptr;
    }();
    Dl_info info{};
    return interpreter_base != nullptr && ::dladdr(code, &info) != 0 && info.dli_fbase == interpreter_base;
}

// Whether the interpreter's own allocator gives out whole anonymous mappings
// that its free unmaps, as ours does (builds without mmap use the heap): then
// arenas of either kind may be released by either. Tried once on one page.
bool default_releases_by_unmapping(const PyObjectArenaAllocator& allocator) {
    static const bool answer = [&allocator] {
        const std::size_t page = page_bytes();
        void* arena = allocator.alloc(allocator.ctx, page);
        if (arena == nullptr) return false;
        unsigned char resident = 0;
        const bool mapped = reinterpret_cast<std::uintptr_t>(arena) % page == 0 &&
                            ::mincore(arena, page, &resident) == 0;
        allocator.free(allocator.ctx, arena, page);
        return mapped && ::mincore(arena, page, &resident) != 0 && errno == ENOMEM;
    }();
    return answer;
}

bool is_the_interpreters_own(const PyObjectArenaAllocator& allocator) {
    return allocator.ctx == nullptr && allocator.alloc != nullptr && allocator.free != nullptr &&
           in_interpreter_image(reinterpret_cast<const void*>(allocator.alloc)) &&
           in_interpreter_image(reinterpret_cast<const void*>(allocator.free)) &&
           default_releases_by_unmapping(allocator);
}

// The mapping arenas are carved from. The scope is entered and left with
// the interpreter lock held, but interpreters with locks of their own share
// the arena allocator, so the carving and the scopes are guarded.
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
    const std::lock_guard lock(carving_mutex);
    if (state.depth > 0) {
        ++state.depth;
        engaged_ = true;
        return;
    }
    // Ours installed still (a scope whose allocator someone else replaced and
    // later put back) or anyone else's: theirs stays.
    PyObjectArenaAllocator current{};
    PyObject_GetArenaAllocator(&current);
    if (!is_the_interpreters_own(current)) return;
    state.previous = current;
    PyObjectArenaAllocator ours{nullptr, allocate_arena, free_arena};
    PyObject_SetArenaAllocator(&ours);
    state.depth = 1;
    engaged_ = true;
}

huge_page_arenas::~huge_page_arenas() {
    if (!engaged_) return;
    const std::lock_guard lock(carving_mutex);
    if (--state.depth > 0) return;
    // Whoever replaced the allocator meanwhile keeps theirs.
    PyObjectArenaAllocator current{};
    PyObject_GetArenaAllocator(&current);
    if (current.alloc == allocate_arena) PyObject_SetArenaAllocator(&state.previous);
    release_rest();
}

}  // namespace orvatensors::binding
