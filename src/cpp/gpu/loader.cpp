/*
 * Opens the NUMA library, then a GPU runtime, then the storage driver that belongs to that
 * runtime, and writes the functions found into the shared tables. The order matters because the
 * accepted runtime decides which storage library and which symbol names are used. A runtime is
 * accepted only as a whole: it must open, report at least one device and offer every required
 * function. Where a library is refused, host functions take its place and the found-flags tell the
 * rest of the program what was loaded. The tables and flags are written without locks, so loading
 * must finish before other threads read them.
 */
#include "gpu/loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>

#include "gpu/ext_funcs.hpp"

namespace orvatensors {

// Set on acceptance and not cleared here, so a later failed attempt does not undo an earlier
// success.
bool gpu_runtime_found = false;
// Selects the symbol names and the storage library; it means something only while
// gpu_runtime_found is true.
bool gpu_runtime_is_hip = false;
bool gds_driver_found = false;
// Written only after a successful cuFileGetVersion call; the HIP path does not set it.
std::int32_t gds_driver_version = 0;

namespace {

constexpr const char* numa_library = "libnuma.so.1";
constexpr const char* cuda_runtime_library = "libcudart.so";
constexpr const char* hip_runtime_library = "libamdhip64.so";

// One slot of the function table: its name in each vendor's library and
// whether a library without it is refused. Resolving and the completeness
// check both walk these lists.
struct symbol_slot {
    const char* cuda_name;
    const char* hip_name;  // null: HIP has no such call and the slot stays empty
    bool required;
    // Store and filled hide the slot's function type, so slots of different signatures fit in one
    // array.
    void (*store)(ext_funcs& table, void* symbol);
    bool (*filled)(const ext_funcs& table);
};

// Slot is a pointer to a member of ext_funcs. The lambdas capture nothing, so they convert to
// plain function pointers and the lists can be built at compile time.
template <auto Slot>
constexpr symbol_slot slot(const char* cuda_name, const char* hip_name, bool required) {
    return {cuda_name, hip_name, required,
            [](ext_funcs& table, void* symbol) {
                // The member access yields a reference type, which has to be stripped to get the
                // function pointer type for the cast.
                table.*Slot = reinterpret_cast<std::remove_reference_t<decltype(table.*Slot)>>(symbol);
            },
            [](const ext_funcs& table) { return table.*Slot != nullptr; }};
}

// An optional function may be absent without refusing the runtime: a library lacking
// cudaMemcpyAsync is accepted and memcpy_async stays null. A caller of an optional slot must
// therefore test it first.
constexpr symbol_slot runtime_slots[] = {
    slot<&ext_funcs::memcpy>("cudaMemcpy", "hipMemcpy", true),
    slot<&ext_funcs::memcpy_async>("cudaMemcpyAsync", "hipMemcpyAsync", false),
    slot<&ext_funcs::device_synchronize>("cudaDeviceSynchronize", "hipDeviceSynchronize", true),
    slot<&ext_funcs::host_alloc>("cudaHostAlloc", "hipHostMalloc", true),
    slot<&ext_funcs::free_host>("cudaFreeHost", "hipHostFree", true),
    slot<&ext_funcs::device_get_pci_bus_id>("cudaDeviceGetPCIBusId", "hipDeviceGetPCIBusId", true),
    slot<&ext_funcs::malloc>("cudaMalloc", "hipMalloc", true),
    slot<&ext_funcs::free>("cudaFree", "hipFree", true),
    slot<&ext_funcs::driver_get_version>("cudaDriverGetVersion", "hipDriverGetVersion", true),
    slot<&ext_funcs::device_get_attribute>("cudaDeviceGetAttribute", "hipDeviceGetAttribute", true),
    slot<&ext_funcs::set_device>("cudaSetDevice", "hipSetDevice", true),
    slot<&ext_funcs::import_external_memory>("cudaImportExternalMemory", nullptr, false),
    slot<&ext_funcs::external_memory_get_mapped_buffer>("cudaExternalMemoryGetMappedBuffer", nullptr, false),
    slot<&ext_funcs::destroy_external_memory>("cudaDestroyExternalMemory", nullptr, false),
};

// Every entry is required, so one absent name drops the whole driver and real driver calls are
// never mixed with host ones.
constexpr symbol_slot storage_slots[] = {
    slot<&ext_funcs::driver_open>("cuFileDriverOpen", "hipFileDriverOpen", true),
    slot<&ext_funcs::driver_close>("cuFileDriverClose", "hipFileDriverClose", true),
    slot<&ext_funcs::driver_set_max_direct_io_size>("cuFileDriverSetMaxDirectIOSize", "hipFileDriverSetMaxDirectIOSize",
                                                    true),
    slot<&ext_funcs::driver_set_max_pinned_mem_size>("cuFileDriverSetMaxPinnedMemSize",
                                                     "hipFileDriverSetMaxPinnedMemSize", true),
    slot<&ext_funcs::buf_register>("cuFileBufRegister", "hipFileBufRegister", true),
    slot<&ext_funcs::buf_deregister>("cuFileBufDeregister", "hipFileBufDeregister", true),
    slot<&ext_funcs::handle_register>("cuFileHandleRegister", "hipFileHandleRegister", true),
    slot<&ext_funcs::handle_deregister>("cuFileHandleDeregister", "hipFileHandleDeregister", true),
    slot<&ext_funcs::read>("cuFileRead", "hipFileRead", true),
};

constexpr const char* cufile_library = "libcufile.so.0";
constexpr const char* hipfile_library = "libhipfile.so";

// One opened library. No-delete keeps it mapped after the handle closes, so
// the addresses taken from it stay valid for the life of the process.
class shared_library {
public:
    // Lazy binding puts off resolving the library's own function references until they are first
    // called, and global visibility lets libraries opened later use its symbols. A failed open
    // leaves the handle null.
    explicit shared_library(const char* path) : handle_(dlopen(path, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE)) {}
    ~shared_library() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle twice.
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    bool is_open() const { return handle_ != nullptr; }

    template <class Function>
    void resolve(const char* symbol, Function& slot) const {
        // A missing symbol stores null over whatever the slot held, so the caller must test it.
        // Call this only on an open library: a null handle makes dlsym search the whole process.
        slot = reinterpret_cast<Function>(dlsym(handle_, symbol));
    }

    // Fills the slots from this library's names for the vendor, emptying those
    // it has no name for.
    void resolve_slots(std::span<const symbol_slot> slots, bool is_hip, ext_funcs& table) const {
        for (const symbol_slot& s : slots) {
            const char* name = is_hip ? s.hip_name : s.cuda_name;
            // Every listed slot is overwritten, even with null, so a function left by an earlier
            // library cannot make this one look complete.
            s.store(table, name != nullptr ? dlsym(handle_, name) : nullptr);
        }
    }

private:
    void* handle_;
};

// An empty optional slot passes; an empty required one fails the list.
bool slots_complete(std::span<const symbol_slot> slots, const ext_funcs& table) {
    return std::ranges::all_of(slots, [&table](const symbol_slot& s) { return !s.required || s.filled(table); });
}

// The attribute makes the compiler check the arguments against the format, with the format as
// parameter 2 and the values from parameter 3.
[[gnu::format(printf, 2, 3)]] void init_log(bool on, const char* format, ...) {
    if (!on) return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void load_numa(bool log) {
    shared_library numa(numa_library);
    if (!numa.is_open()) return;  // nothing printed; the tables keep what they hold
    // Writes straight into the live slot, which is null for a moment if the symbol is missing; the
    // last branch then restores the host function.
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

// Runs only while no runtime has ever been accepted. The slots it leaves alone, such as malloc,
// free and memcpy_async, are then still null, which is how their callers learn that there is no
// device.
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

// Must cover every slot in storage_slots, because a refused driver has already written its
// addresses into gpu_funcs. There is no host read, so that slot becomes null.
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

void log_not_installed(bool log, const char* name) { init_log(log, "[DEBUG] %s is not installed. fallback\n", name); }

void load_storage_driver(bool log) {
    // Cleared first, so both fallback paths below leave it false.
    gds_driver_found = false;
    const char* library = gpu_runtime_is_hip ? hipfile_library : cufile_library;
    shared_library driver(library);
    if (!driver.is_open()) {
        log_not_installed(log, library);
        apply_storage_fallback();
        return;
    }
    if (!gpu_runtime_is_hip) {
        // Not part of the table: the version is asked once, and a driver without this function can
        // still be accepted.
        gds_status (*get_version)(int*) = nullptr;
        driver.resolve("cuFileGetVersion", get_version);
        int version = 0;
        if (get_version != nullptr && get_version(&version).err == 0) gds_driver_version = version;
        if (gds_driver_version == 0) std::fprintf(stderr, "[WARN] %s is loaded but its version is unknown", library);
    }
    // Resolved directly into gpu_funcs, unlike a runtime; the fallback below overwrites every one
    // of these slots if the list is incomplete.
    driver.resolve_slots(storage_slots, gpu_runtime_is_hip, gpu_funcs);
    if (slots_complete(storage_slots, gpu_funcs)) {
        if (gpu_runtime_is_hip) {
            init_log(log, "[DEBUG] loaded: %s\n", library);
        } else {
            // The version packs three numbers into one: 1071 gives 1071 / 1000 = 1, 71 / 10 = 7
            // and 1071 % 10 = 1, printed as 1.7.1.
            int v = gds_driver_version;
            init_log(log, "[DEBUG] loaded: %s (ver: %d.%d.%d)\n", library, v / 1000, (v % 1000) / 10, v % 10);
        }
        gds_driver_found = true;
    } else {
        init_log(log, "[DEBUG] %s does not contain required GDS functions. fallback\n", library);
        apply_storage_fallback();
    }
}

}  // namespace

// Returns true only when this library was accepted. The tables and flags change only after the
// last check, so every refusal leaves them as they were.
bool load_gpu_runtime(const std::string& path, bool is_hip, bool log) {
    shared_library runtime(path.c_str());
    if (!runtime.is_open()) {
        log_not_installed(log, path.c_str());
        return false;
    }
    const char* device_count_name = is_hip ? "hipGetDeviceCount" : "cudaGetDeviceCount";
    gpu_status (*device_count)(int*) = nullptr;
    runtime.resolve(device_count_name, device_count);
    if (device_count == nullptr) {
        init_log(log, "[DEBUG] No %s in %s, fallback!\n", device_count_name, path.c_str());
        return false;
    }
    int count = 0;
    // A failed call may have left any value in count, so it is treated as no devices.
    if (device_count(&count) != 0) count = 0;
    init_log(log, "[DEBUG] %s: device count=%d\n", path.c_str(), count);
    // An installed runtime without a device is refused, which lets the caller go on to the next
    // runtime.
    if (count <= 0) return false;

    // Resolved into a copy: a rejected runtime leaves nothing of itself in
    // gpu_funcs, so a runtime accepted earlier keeps working.
    ext_funcs candidate = gpu_funcs;
    // The copy already holds the NUMA and storage slots; only the runtime slots are replaced, so
    // the assignment below keeps the others.
    runtime.resolve_slots(runtime_slots, is_hip, candidate);
    if (!slots_complete(runtime_slots, candidate)) {
        init_log(log, "[DEBUG] %s missing required GPU functions. fallback\n", path.c_str());
        return false;
    }
    gpu_funcs = candidate;
    init_log(log, "[DEBUG] loaded: %s (hip=%d)\n", path.c_str(), is_hip ? 1 : 0);
    gpu_runtime_is_hip = is_hip;
    gpu_runtime_found = true;
    return true;
}

// Can be called again: a newly accepted runtime replaces the earlier one, and the storage driver
// is loaded again to match whichever runtime is in force.
void load_library_functions(const std::string& cudart_lib_name) {
    // Set to anything, the empty text included, turns the init log on.
    const bool log = std::getenv("ORVATENSORS_ENABLE_INIT_LOG") != nullptr;
    load_numa(log);
    if (!cudart_lib_name.empty()) {
        // A named library is the only one tried. The name "libamdhip64.so" contains "hip" and is
        // loaded with HIP symbol names; "libcudart.so.12" is loaded with CUDA ones.
        load_gpu_runtime(cudart_lib_name, cudart_lib_name.find("hip") != std::string::npos, log);
    } else if (!load_gpu_runtime(cuda_runtime_library, false, log)) {
        load_gpu_runtime(hip_runtime_library, true, log);
    }
    // The flag, not this call's result: a runtime accepted by an earlier call stays.
    if (!gpu_runtime_found) {
        // Without a runtime the storage driver is not even opened; both groups of slots get host
        // functions, so copies and driver calls still work on host memory.
        apply_gpu_fallback();
        apply_storage_fallback();
        return;
    }
    load_storage_driver(log);
}

// Both answers are false until a runtime is accepted; after that exactly one of them is true.
bool is_cuda_found() { return gpu_runtime_found && !gpu_runtime_is_hip; }
bool is_hip_found() { return gpu_runtime_found && gpu_runtime_is_hip; }
bool is_cufile_found() { return gds_driver_found; }
int cufile_version() { return gds_driver_version; }

}  // namespace orvatensors
