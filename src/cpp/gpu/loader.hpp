#pragma once
// Finds the NUMA library, a GPU runtime and its storage driver at run time
// and fills the function tables of gpu/ext_funcs.hpp, with host fallbacks
// for whatever is missing. Never throws; what it has to say is printed.
#include <string>

namespace orvatensors {

// Empty `cudart_lib_name`: try the CUDA runtime, then the HIP runtime. A name
// containing "hip" is loaded as the HIP runtime. "[DEBUG] " lines go to
// standard error while "ORVATENSORS_ENABLE_INIT_LOG" is set.
void load_library_functions(const std::string& cudart_lib_name);

// Tries one runtime library; on acceptance its functions enter gpu_funcs.
bool load_gpu_runtime(const std::string& path, bool is_hip, bool log);

bool is_cuda_found();
bool is_hip_found();
bool is_cufile_found();
int cufile_version();

}  // namespace orvatensors
