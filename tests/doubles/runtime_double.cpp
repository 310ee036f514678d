// A GPU runtime of the project's own, backed by host memory: "libcudart.so",
// or "libamdhip64.so" when built with DOUBLE_HIP. Device memory is heap
// memory, so tests read what landed there with plain host reads.
//
// Build variants:
//   DOUBLE_NO_DEVICES        the device count is 0 (knob "device_count" still overrides)
//   DOUBLE_OMIT_REQUIRED     no malloc symbol: the loader must reject the runtime
//   DOUBLE_OMIT_OPTIONAL     no async copy and (CUDA) no external-memory symbols
// Knobs: "device_count" (1), "driver_version" (CUDA 12040, HIP 70200000),
// "gpudirect" (1: the value of device attribute 116).
// A failing call returns its configured status and does nothing else.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "double_support.hpp"

#ifdef DOUBLE_HIP
// RT(Malloc) pastes to hipMalloc here and cudaMalloc below, and RT_NAME(Malloc) gives the same
// name as a string, so tests count and fail a call by its exported name.
#define RT(name) hip##name
#define RT_NAME(name) "hip" #name
// These two differ between the runtimes by more than the prefix (hipHostFree, cudaFreeHost), so
// they need macros of their own.
#define RT_HOST_ALLOC hipHostMalloc
#define RT_FREE_HOST hipHostFree
constexpr long long default_driver_version = 70200000;
#else
#define RT(name) cuda##name
#define RT_NAME(name) "cuda" #name
#define RT_HOST_ALLOC cudaHostAlloc
#define RT_FREE_HOST cudaFreeHost
constexpr long long default_driver_version = 12040;
#endif
// Two levels are needed because # does not expand its argument: STRINGIFY_(RT_FREE_HOST) alone
// would give "RT_FREE_HOST" instead of "cudaFreeHost".
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

#ifdef DOUBLE_NO_DEVICES
constexpr long long default_device_count = 0;
#else
constexpr long long default_device_count = 1;
#endif

namespace {

// The runtimes' own codes for the few errors the double reports itself.
constexpr int error_invalid_value = 1;
constexpr int error_memory_allocation = 2;
constexpr int error_invalid_memcpy_direction = 21;
constexpr int error_invalid_device = 101;
constexpr int error_not_supported = 801;

// posix_memalign requires a power of two that is a multiple of sizeof(void*), which both values
// must remain.
constexpr std::size_t device_alignment = 256;
constexpr std::size_t host_alignment = 4096;

// The knob is read at check time, so a test can change the device count between calls. With a
// count of 2, devices 0 and 1 pass; with 0 none does.
bool valid_device(int device) { return device >= 0 && device < doubles::knob("device_count", default_device_count); }

// Starts at 0 in each thread without a check against the device count, which only SetDevice makes.
thread_local int current_device = 0;

// Kinds 0 to 4 are carried out alike, since both addresses are host memory; 5 or -1 gives error 21
// and copies nothing. memmove tolerates overlapping ranges, and a count of 0 leaves both pointers
// unused, so they may be null then.
int copy(void* dst, const void* src, std::size_t count, int kind) {
    if (kind < 0 || kind > 4) return error_invalid_memcpy_direction;
    if (count != 0) std::memmove(dst, src, count);
    return 0;
}

}  // namespace

DOUBLE_EXPORT int RT(GetDeviceCount)(int* count) {
    int status = static_cast<int>(doubles::enter(RT_NAME(GetDeviceCount)));
    // On an injected failure *count stays as the caller had it.
    if (status == 0) *count = static_cast<int>(doubles::knob("device_count", default_device_count));
    doubles::log_call(RT_NAME(GetDeviceCount) " -> %d", status);
    return status;
}

DOUBLE_EXPORT int RT(Memcpy)(void* dst, const void* src, std::size_t count, int kind) {
    int status = static_cast<int>(doubles::enter(RT_NAME(Memcpy)));
    if (status == 0) status = copy(dst, src, count, kind);
    doubles::log_call(RT_NAME(Memcpy) " dst=%p src=%p count=%zu kind=%d -> %d", dst, src, count, kind, status);
    return status;
}

#ifndef DOUBLE_OMIT_OPTIONAL
// Copies at once; the stream is only recorded.
DOUBLE_EXPORT int RT(MemcpyAsync)(void* dst, const void* src, std::size_t count, int kind, void* stream) {
    int status = static_cast<int>(doubles::enter(RT_NAME(MemcpyAsync)));
    if (status == 0) status = copy(dst, src, count, kind);
    doubles::log_call(RT_NAME(MemcpyAsync) " dst=%p src=%p count=%zu kind=%d stream=%p -> %d", dst, src, count, kind,
                      stream, status);
    return status;
}
#endif

// There is nothing to wait for, as copies are finished when the copy calls return.
DOUBLE_EXPORT int RT(DeviceSynchronize)() {
    int status = static_cast<int>(doubles::enter(RT_NAME(DeviceSynchronize)));
    doubles::log_call(RT_NAME(DeviceSynchronize) " -> %d", status);
    return status;
}

DOUBLE_EXPORT int RT_HOST_ALLOC(void** ptr, std::size_t size, unsigned int flags) {
    int status = static_cast<int>(doubles::enter(STRINGIFY(RT_HOST_ALLOC)));
    if (status == 0) {
        // posix_memalign may give null for size 0, so at least one byte is requested and each live
        // block has its own non-null address to be tracked by.
        if (posix_memalign(ptr, host_alignment, size == 0 ? 1 : size) == 0) {
            doubles::add_live("host", *ptr);
        } else {
            status = error_memory_allocation;
        }
    }
    doubles::log_call(STRINGIFY(RT_HOST_ALLOC) " size=%zu flags=%u -> %d ptr=%p", size, flags, status,
                      status == 0 ? *ptr : nullptr);
    return status;
}

DOUBLE_EXPORT int RT_FREE_HOST(void* ptr) {
    int status = static_cast<int>(doubles::enter(STRINGIFY(RT_FREE_HOST)));
    bool release = false;
    if (status == 0) {
        // The "host" set decides whether ptr may be freed: a device pointer, a second free or an
        // unknown address gives error 1 and frees nothing, while null succeeds without effect.
        release = doubles::remove_live("host", ptr);
        if (!release && ptr != nullptr) status = error_invalid_value;
    }
    doubles::log_call(STRINGIFY(RT_FREE_HOST) " ptr=%p -> %d", ptr, status);
    if (release) std::free(ptr);  // after the log line, which prints the address
    return status;
}

DOUBLE_EXPORT int RT(DeviceGetPCIBusId)(char* text, int length, int device) {
    int status = static_cast<int>(doubles::enter(RT_NAME(DeviceGetPCIBusId)));
    if (status == 0) {
        if (!valid_device(device)) {
            status = error_invalid_device;
        } else if (text == nullptr || length <= 0) {
            status = error_invalid_value;
        } else {
            // The bus number is hexadecimal: device 0 becomes "0000:01:00.0" and device 15
            // "0000:10:00.0". snprintf cuts the text to fit length, terminating null included.
            std::snprintf(text, static_cast<std::size_t>(length), "0000:%02x:00.0", device + 1);
        }
    }
    doubles::log_call(RT_NAME(DeviceGetPCIBusId) " length=%d device=%d -> %d", length, device, status);
    return status;
}

#ifndef DOUBLE_OMIT_REQUIRED
// Works like the host allocation but records the block under "device", so the host free function
// refuses it.
DOUBLE_EXPORT int RT(Malloc)(void** ptr, std::size_t size) {
    int status = static_cast<int>(doubles::enter(RT_NAME(Malloc)));
    if (status == 0) {
        if (posix_memalign(ptr, device_alignment, size == 0 ? 1 : size) == 0) {
            doubles::add_live("device", *ptr);
        } else {
            status = error_memory_allocation;
        }
    }
    doubles::log_call(RT_NAME(Malloc) " size=%zu -> %d ptr=%p", size, status, status == 0 ? *ptr : nullptr);
    return status;
}
#endif

DOUBLE_EXPORT int RT(Free)(void* ptr) {
    int status = static_cast<int>(doubles::enter(RT_NAME(Free)));
    bool release = false;
    // An injected failure skips remove_live, so the block stays live and counted and a later call
    // can still free it.
    if (status == 0) {
        release = doubles::remove_live("device", ptr);
        if (!release && ptr != nullptr) status = error_invalid_value;
    }
    doubles::log_call(RT_NAME(Free) " ptr=%p -> %d", ptr, status);
    if (release) std::free(ptr);  // after the log line, which prints the address
    return status;
}

DOUBLE_EXPORT int RT(DriverGetVersion)(int* version) {
    int status = static_cast<int>(doubles::enter(RT_NAME(DriverGetVersion)));
    if (status == 0) *version = static_cast<int>(doubles::knob("driver_version", default_driver_version));
    doubles::log_call(RT_NAME(DriverGetVersion) " -> %d", status);
    return status;
}

DOUBLE_EXPORT int RT(DeviceGetAttribute)(int* value, int attribute, int device) {
    int status = static_cast<int>(doubles::enter(RT_NAME(DeviceGetAttribute)));
    if (status == 0) {
        // A bad device is refused before *value is written.
        if (!valid_device(device)) {
            status = error_invalid_device;
        } else {
            *value = attribute == 116 ? static_cast<int>(doubles::knob("gpudirect", 1)) : 0;
        }
    }
    doubles::log_call(RT_NAME(DeviceGetAttribute) " attribute=%d device=%d -> %d", attribute, device, status);
    return status;
}

// The current device is per thread, as in the runtimes.
DOUBLE_EXPORT int RT(SetDevice)(int device) {
    int status = static_cast<int>(doubles::enter(RT_NAME(SetDevice)));
    if (status == 0) {
        // A refused device leaves the thread's previous one selected.
        if (valid_device(device)) {
            current_device = device;
        } else {
            status = error_invalid_device;
        }
    }
    doubles::log_call(RT_NAME(SetDevice) " device=%d -> %d", device, status);
    return status;
}

DOUBLE_EXPORT int RT(GetDevice)(int* device) {
    int status = static_cast<int>(doubles::enter(RT_NAME(GetDevice)));
    if (status == 0) *device = current_device;
    return status;
}

#if !defined(DOUBLE_HIP) && !defined(DOUBLE_OMIT_OPTIONAL)
// Present for the loader to find; nothing calls them.
DOUBLE_EXPORT int cudaImportExternalMemory(void**, const void*) {
    // The call is counted and can be held, but the status from enter is dropped: the result is 801
    // even with a failure injected.
    doubles::enter("cudaImportExternalMemory");
    return error_not_supported;
}

DOUBLE_EXPORT int cudaExternalMemoryGetMappedBuffer(void**, void*, const void*) {
    doubles::enter("cudaExternalMemoryGetMappedBuffer");
    return error_not_supported;
}

DOUBLE_EXPORT int cudaDestroyExternalMemory(void*) {
    doubles::enter("cudaDestroyExternalMemory");
    return error_not_supported;
}
#endif
