#include "gpu/loader.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gpu/ext_funcs.hpp"

namespace orvatensors {

bool gpu_runtime_found = false;
bool gpu_runtime_is_hip = false;
bool gds_driver_found = false;
std::int32_t gds_driver_version = 0;

namespace {

constexpr const char* numa_library = "libnuma.so.1";
constexpr const char* cuda_runtime_library = "libcudart.so";
constexpr const char* hip_runtime_library = "libamdhip64.so";

struct runtime_symbols {
    const char* device_count;
    const char* memcpy;
    const char* memcpy_async;
    const char* device_synchronize;
    const char* host_alloc;
    const char* free_host;
    const char* device_get_pci_bus_id;
    const char* malloc;
    const char* free;
    const char* driver_get_version;
    const char* device_get_attribute;
    const char* set_device;
};

constexpr runtime_symbols cuda_runtime{
    "cudaGetDeviceCount", "cudaMemcpy", "cudaMemcpyAsync", "cudaDeviceSynchronize", "cudaHostAlloc",
    "cudaFreeHost", "cudaDeviceGetPCIBusId", "cudaMalloc", "cudaFree", "cudaDriverGetVersion",
    "cudaDeviceGetAttribute", "cudaSetDevice",
};
constexpr runtime_symbols hip_runtime{
    "hipGetDeviceCount", "hipMemcpy", "hipMemcpyAsync", "hipDeviceSynchronize", "hipHostMalloc",
    "hipHostFree", "hipDeviceGetPCIBusId", "hipMalloc", "hipFree", "hipDriverGetVersion",
    "hipDeviceGetAttribute", "hipSetDevice",
};

struct storage_symbols {
    const char* library;
    const char* driver_open;
    const char* driver_close;
    const char* driver_set_max_direct_io_size;
    const char* driver_set_max_pinned_mem_size;
    const char* buf_register;
    const char* buf_deregister;
    const char* handle_register;
    const char* handle_deregister;
    const char* read;
};

constexpr storage_symbols cufile_driver{
    "libcufile.so.0", "cuFileDriverOpen", "cuFileDriverClose", "cuFileDriverSetMaxDirectIOSize",
    "cuFileDriverSetMaxPinnedMemSize", "cuFileBufRegister", "cuFileBufDeregister", "cuFileHandleRegister",
    "cuFileHandleDeregister", "cuFileRead",
};
constexpr storage_symbols hipfile_driver{
    "libhipfile.so", "hipFileDriverOpen", "hipFileDriverClose", "hipFileDriverSetMaxDirectIOSize",
    "hipFileDriverSetMaxPinnedMemSize", "hipFileBufRegister", "hipFileBufDeregister", "hipFileHandleRegister",
    "hipFileHandleDeregister", "hipFileRead",
};

// One opened library. No-delete keeps it mapped after the handle closes, so
// the addresses taken from it stay valid for the life of the process.
class shared_library {
public:
    explicit shared_library(const char* path) : handle_(dlopen(path, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE)) {}
    ~shared_library() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    bool is_open() const { return handle_ != nullptr; }

    template <class Function>
    void resolve(const char* symbol, Function& slot) const {
        slot = reinterpret_cast<Function>(dlsym(handle_, symbol));
    }

private:
    void* handle_;
};

[[gnu::format(printf, 2, 3)]] void init_log(bool on, const char* format, ...) {
    if (!on) return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void load_numa(bool log) {
    shared_library numa(numa_library);
    if (!numa.is_open()) return;
    numa.resolve("numa_run_on_node", cpu_funcs.numa_run_on_node);
    if (cpu_funcs.numa_run_on_node != nullptr) {
        gpu_funcs.numa_run_on_node = cpu_funcs.numa_run_on_node;
        init_log(log, "[DEBUG] loaded: %s\n", numa_library);
    }
    if (cpu_funcs.numa_run_on_node == nullptr) {
        init_log(log, "[DEBUG] %s is not installed. fallback\n", numa_library);
        cpu_funcs.numa_run_on_node = &host_fallback::numa_run_on_node;
        gpu_funcs.numa_run_on_node = &host_fallback::numa_run_on_node;
    }
}

void apply_gpu_fallback() {
    gpu_funcs.memcpy = &host_fallback::memcpy;
    gpu_funcs.device_synchronize = &host_fallback::device_synchronize;
    gpu_funcs.host_alloc = &host_fallback::host_alloc;
    gpu_funcs.free_host = &host_fallback::free_host;
    gpu_funcs.device_get_pci_bus_id = &host_fallback::device_get_pci_bus_id;
    gpu_funcs.set_device = &host_fallback::set_device;
    gpu_funcs.import_external_memory = nullptr;
    gpu_funcs.external_memory_get_mapped_buffer = nullptr;
    gpu_funcs.destroy_external_memory = nullptr;
    gds_driver_found = false;
}

void apply_storage_fallback() {
    gpu_funcs.driver_open = &host_fallback::driver_open;
    gpu_funcs.driver_close = &host_fallback::driver_close;
    gpu_funcs.driver_set_max_direct_io_size = &host_fallback::driver_set_max_direct_io_size;
    gpu_funcs.driver_set_max_pinned_mem_size = &host_fallback::driver_set_max_pinned_mem_size;
    gpu_funcs.buf_register = &host_fallback::buf_register;
    gpu_funcs.buf_deregister = &host_fallback::buf_deregister;
    gpu_funcs.handle_register = &host_fallback::handle_register;
    gpu_funcs.handle_deregister = &host_fallback::handle_deregister;
    gpu_funcs.read = nullptr;
}

void load_storage_driver(bool log) {
    gds_driver_found = false;
    const storage_symbols& names = gpu_runtime_is_hip ? hipfile_driver : cufile_driver;
    shared_library driver(names.library);
    if (!driver.is_open()) {
        init_log(log, "[DEBUG] %s is not installed. fallback\n", names.library);
        apply_storage_fallback();
        return;
    }
    if (!gpu_runtime_is_hip) {
        gds_status (*get_version)(int*) = nullptr;
        driver.resolve("cuFileGetVersion", get_version);
        int version = 0;
        if (get_version != nullptr && get_version(&version).err == 0) gds_driver_version = version;
        if (gds_driver_version == 0) std::fprintf(stderr, "[WARN] %s is loaded but its version is unknown", names.library);
    }
    driver.resolve(names.driver_open, gpu_funcs.driver_open);
    driver.resolve(names.driver_close, gpu_funcs.driver_close);
    driver.resolve(names.driver_set_max_direct_io_size, gpu_funcs.driver_set_max_direct_io_size);
    driver.resolve(names.driver_set_max_pinned_mem_size, gpu_funcs.driver_set_max_pinned_mem_size);
    driver.resolve(names.buf_register, gpu_funcs.buf_register);
    driver.resolve(names.buf_deregister, gpu_funcs.buf_deregister);
    driver.resolve(names.handle_register, gpu_funcs.handle_register);
    driver.resolve(names.handle_deregister, gpu_funcs.handle_deregister);
    driver.resolve(names.read, gpu_funcs.read);
    const ext_funcs& t = gpu_funcs;
    bool complete = t.driver_open && t.driver_close && t.driver_set_max_direct_io_size &&
                    t.driver_set_max_pinned_mem_size && t.buf_register && t.buf_deregister && t.handle_register &&
                    t.handle_deregister && t.read;
    if (complete) {
        if (gpu_runtime_is_hip) {
            init_log(log, "[DEBUG] loaded: %s\n", names.library);
        } else {
            int v = gds_driver_version;
            init_log(log, "[DEBUG] loaded: %s (ver: %d.%d.%d)\n", names.library, v / 1000, (v % 1000) / 10, v % 10);
        }
        gds_driver_found = true;
    } else {
        init_log(log, "[DEBUG] %s does not contain required GDS functions. fallback\n", names.library);
        apply_storage_fallback();
    }
}

}  // namespace

bool load_gpu_runtime(const std::string& path, bool is_hip, bool log) {
    shared_library runtime(path.c_str());
    if (!runtime.is_open()) {
        init_log(log, "[DEBUG] %s is not installed. fallback\n", path.c_str());
        return false;
    }
    const runtime_symbols& names = is_hip ? hip_runtime : cuda_runtime;
    gpu_status (*device_count)(int*) = nullptr;
    runtime.resolve(names.device_count, device_count);
    if (device_count == nullptr) {
        init_log(log, "[DEBUG] No %s in %s, fallback!\n", names.device_count, path.c_str());
        return false;
    }
    int count = 0;
    if (device_count(&count) != 0) count = 0;
    init_log(log, "[DEBUG] %s: device count=%d\n", path.c_str(), count);
    if (count <= 0) return false;

    // Resolved into a copy: a rejected runtime leaves nothing of itself in
    // gpu_funcs, so a runtime accepted earlier keeps working.
    ext_funcs candidate = gpu_funcs;
    runtime.resolve(names.memcpy, candidate.memcpy);
    runtime.resolve(names.memcpy_async, candidate.memcpy_async);
    runtime.resolve(names.device_synchronize, candidate.device_synchronize);
    runtime.resolve(names.host_alloc, candidate.host_alloc);
    runtime.resolve(names.free_host, candidate.free_host);
    runtime.resolve(names.device_get_pci_bus_id, candidate.device_get_pci_bus_id);
    runtime.resolve(names.malloc, candidate.malloc);
    runtime.resolve(names.free, candidate.free);
    runtime.resolve(names.driver_get_version, candidate.driver_get_version);
    runtime.resolve(names.device_get_attribute, candidate.device_get_attribute);
    runtime.resolve(names.set_device, candidate.set_device);
    if (is_hip) {
        candidate.import_external_memory = nullptr;
        candidate.external_memory_get_mapped_buffer = nullptr;
        candidate.destroy_external_memory = nullptr;
    } else {
        runtime.resolve("cudaImportExternalMemory", candidate.import_external_memory);
        runtime.resolve("cudaExternalMemoryGetMappedBuffer", candidate.external_memory_get_mapped_buffer);
        runtime.resolve("cudaDestroyExternalMemory", candidate.destroy_external_memory);
    }
    const ext_funcs& c = candidate;
    bool complete = c.memcpy && c.device_synchronize && c.host_alloc && c.free_host && c.device_get_pci_bus_id &&
                    c.malloc && c.free && c.driver_get_version && c.device_get_attribute && c.set_device;
    if (!complete) {
        init_log(log, "[DEBUG] %s missing required GPU functions. fallback\n", path.c_str());
        return false;
    }
    gpu_funcs = candidate;
    init_log(log, "[DEBUG] loaded: %s (hip=%d)\n", path.c_str(), is_hip ? 1 : 0);
    gpu_runtime_is_hip = is_hip;
    gpu_runtime_found = true;
    return true;
}

void load_library_functions(const std::string& cudart_lib_name) {
    // Set to anything, the empty text included, turns the init log on.
    const bool log = std::getenv("ORVATENSORS_ENABLE_INIT_LOG") != nullptr;
    load_numa(log);
    if (!cudart_lib_name.empty()) {
        load_gpu_runtime(cudart_lib_name, cudart_lib_name.find("hip") != std::string::npos, log);
    } else if (!load_gpu_runtime(cuda_runtime_library, false, log)) {
        load_gpu_runtime(hip_runtime_library, true, log);
    }
    // The flag, not this call's result: a runtime accepted by an earlier call stays.
    if (!gpu_runtime_found) {
        apply_gpu_fallback();
        apply_storage_fallback();
        return;
    }
    load_storage_driver(log);
}

bool is_cuda_found() { return gpu_runtime_found && !gpu_runtime_is_hip; }
bool is_hip_found() { return gpu_runtime_found && gpu_runtime_is_hip; }
bool is_cufile_found() { return gds_driver_found; }
int cufile_version() { return gds_driver_version; }

}  // namespace orvatensors
