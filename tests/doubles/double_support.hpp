#pragma once
// Machinery shared by the vendor-library doubles: per-symbol call counters,
// injected failures, numeric knobs and an optional call log. Each double
// library compiles its own copy, so each keeps its own state; the exported
// "orva_double_*" functions (double_support.cpp) are the tests' handle on it.
//
// Environment, read once when the library is first used:
//   ORVATENSORS_DOUBLE_FAIL="symbol=status[@n],..."  the symbol returns status
//       from its n-th call on (n defaults to 1); see each double for what a
//       failing call returns.
//   ORVATENSORS_DOUBLE_LOG=path   append one line per call: "symbol args -> result".
//   ORVATENSORS_DOUBLE_<KNOB>=int  initial value of a knob (name lower-cased).
#include <cstdarg>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace doubles {

// Counts one call of `symbol` and returns the status it must fail with, or 0.
long long enter(const char* symbol);

// A knob's value: set by orva_double_set, else from the environment, else fallback.
long long knob(const char* name, long long fallback);

// One line to the call log, when one is configured.
[[gnu::format(printf, 1, 2)]] void log_call(const char* format, ...);

// Live allocations by kind ("device", "host", "handles", "buffers").
void add_live(const char* kind, const void* ptr);
// False when ptr is not live under kind.
bool remove_live(const char* kind, const void* ptr);
bool is_live(const char* kind, const void* ptr);

}  // namespace doubles
