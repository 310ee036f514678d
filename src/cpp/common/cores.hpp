#pragma once
// How many cores this process may run on.

namespace orvatensors {

// The cores of the process's affinity set (2 under `taskset -c 0,1`), not
// the machine's count; at least 1. Asked anew each call: the set may change.
unsigned process_cores();

}  // namespace orvatensors
