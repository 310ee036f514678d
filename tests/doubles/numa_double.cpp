// A "libnuma.so.1" without numa_run_on_node, to make the loader fall back.
#include "double_support.hpp"

DOUBLE_EXPORT int numa_available() { return -1; }
