#pragma once
// Large results built on huge pages.
#include <Python.h>

#include <cstdint>

namespace orvatensors::binding {

// While one lives, the interpreter's small-object allocator takes the
// arenas it asks for (1 MiB each) from a few large mappings on huge pages,
// instead of a fresh mapping each that is faulted in 4 KiB at a time. A
// result of a few hundred thousand objects then costs some twenty page
// faults instead of ten thousand, which on a virtual machine (where the host
// takes part in every fault) is most of the cost of building it.
//
// The arenas are released as the interpreter releases its own (unmapped,
// whoever frees them), so they may outlive the scope. Nothing changes when
// the interpreter does not use its small-object allocator, or when the arena
// allocator installed is not the interpreter's own (someone else's, whose
// books must see only arenas it gave out). Scopes nest; use one with the
// interpreter lock held, from where a large result starts to where it is
// complete.
class huge_page_arenas {
public:
    huge_page_arenas();
    ~huge_page_arenas();
    huge_page_arenas(const huge_page_arenas&) = delete;
    huge_page_arenas& operator=(const huge_page_arenas&) = delete;

private:
    bool engaged_ = false;
};

// Results of at least this many records are worth the scope.
constexpr std::uint64_t huge_page_arenas_from = 4096;

}  // namespace orvatensors::binding
