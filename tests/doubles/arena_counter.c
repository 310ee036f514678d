// An arena allocator of someone else's for the interpreter's small objects,
// preloaded so that it is installed before the interpreter allocates its first
// arena: every arena the interpreter frees must then be one it gave out. Each
// arena is a mapping of its own, unmapped on free; it counts the arenas given
// out and returned, and the frees of arenas it never gave out (or of another
// size), which it unmaps all the same.
#include <Python.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>

#define EXPORTED __attribute__((visibility("default")))

enum { slots = 1 << 16 };

static struct {
    void* address;
    size_t size;
} live[slots];
static size_t live_end;  // no slot at or past it is taken
static uint64_t given, returned, foreign;
static pthread_mutex_t books = PTHREAD_MUTEX_INITIALIZER;

static void* counted_alloc(void* ctx, size_t size) {
    (void)ctx;
    void* arena = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) return NULL;
    pthread_mutex_lock(&books);
    size_t slot = 0;
    while (slot < live_end && live[slot].address != NULL) ++slot;
    if (slot < slots) {
        live[slot].address = arena;
        live[slot].size = size;
        if (slot == live_end) ++live_end;
        ++given;
    }
    pthread_mutex_unlock(&books);
    if (slot == slots) {  // more arenas than the books hold: none given
        munmap(arena, size);
        return NULL;
    }
    return arena;
}

static void counted_free(void* ctx, void* arena, size_t size) {
    (void)ctx;
    pthread_mutex_lock(&books);
    size_t slot = 0;
    while (slot < live_end && live[slot].address != arena) ++slot;
    if (slot < live_end && live[slot].size == size) {
        live[slot].address = NULL;
        while (live_end > 0 && live[live_end - 1].address == NULL) --live_end;
        ++returned;
    } else {
        ++foreign;
    }
    pthread_mutex_unlock(&books);
    munmap(arena, size);
}

typedef void arena_call(PyObjectArenaAllocator*);

// The interpreter's entry point, looked up so that the library loads into any
// process (the interpreter's children inherit the preload).
static arena_call* interpreter_entry(const char* name) {
    arena_call* entry = NULL;
    *(void**)&entry = dlsym(RTLD_DEFAULT, name);
    return entry;
}

__attribute__((constructor)) static void install(void) {
    arena_call* set = interpreter_entry("PyObject_SetArenaAllocator");
    if (set == NULL) return;
    PyObjectArenaAllocator counted = {NULL, counted_alloc, counted_free};
    set(&counted);
}

static uint64_t count_of(const uint64_t* count) {
    pthread_mutex_lock(&books);
    const uint64_t n = *count;
    pthread_mutex_unlock(&books);
    return n;
}

EXPORTED uint64_t arena_counter_given(void) { return count_of(&given); }

EXPORTED uint64_t arena_counter_returned(void) { return count_of(&returned); }

EXPORTED uint64_t arena_counter_foreign(void) { return count_of(&foreign); }

// Whether the interpreter's arena allocator is this one.
EXPORTED int arena_counter_installed(void) {
    arena_call* get = interpreter_entry("PyObject_GetArenaAllocator");
    if (get == NULL) return 0;
    PyObjectArenaAllocator current = {NULL, NULL, NULL};
    get(&current);
    return current.alloc == counted_alloc && current.free == counted_free;
}
