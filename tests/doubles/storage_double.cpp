// A direct-storage driver of the project's own: "libcufile.so.0", or
// "libhipfile.so" when built with DOUBLE_HIP. Reads are positioned reads of
// the registered descriptor into the (host-backed) device address.
//
// Build variants:
//   DOUBLE_OMIT_VERSION      no cuFileGetVersion
//   DOUBLE_OMIT_REQUIRED     no ...DriverSetMaxPinnedMemSize: the loader must reject the driver
// Knobs: "cufile_version" (1140), "read_limit" (0: none; else the most bytes
// one read call returns, to exercise callers' short-read loops).
// A failing call returns {status, 0}; a failing read returns the configured
// value itself (give a negative one) with errno set to EIO. As a real driver
// would, it refuses a second registration of one base address (5003), the
// deregistration of an unregistered one (5002) and a bad descriptor (5001).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "double_support.hpp"

#ifdef DOUBLE_HIP
#define FILE_API(name) hipFile##name
#define FILE_NAME(name) "hipFile" #name
#else
#define FILE_API(name) cuFile##name
#define FILE_NAME(name) "cuFile" #name
#endif

namespace {

struct status_pair {
    int err;
    int driver_err;
};

struct file_descriptor {
    int handle_type;
    union {
        int fd;
        void* handle;
    } handle;
    const void* fs_ops;
};

struct registered_file {
    int fd;
};

// The driver's own codes for the errors the double reports itself.
constexpr int error_invalid_value = 5001;
constexpr int error_not_registered = 5002;
constexpr int error_already_registered = 5003;

status_pair fail_or_ok(const char* symbol) { return {static_cast<int>(doubles::enter(symbol)), 0}; }

}  // namespace

DOUBLE_EXPORT status_pair FILE_API(DriverOpen)() {
    status_pair status = fail_or_ok(FILE_NAME(DriverOpen));
    doubles::log_call(FILE_NAME(DriverOpen) " -> %d", status.err);
    return status;
}

DOUBLE_EXPORT status_pair FILE_API(DriverClose)() {
    status_pair status = fail_or_ok(FILE_NAME(DriverClose));
    doubles::log_call(FILE_NAME(DriverClose) " -> %d", status.err);
    return status;
}

DOUBLE_EXPORT status_pair FILE_API(DriverSetMaxDirectIOSize)(std::size_t size_kib) {
    status_pair status = fail_or_ok(FILE_NAME(DriverSetMaxDirectIOSize));
    doubles::log_call(FILE_NAME(DriverSetMaxDirectIOSize) " size_kib=%zu -> %d", size_kib, status.err);
    return status;
}

#ifndef DOUBLE_OMIT_REQUIRED
DOUBLE_EXPORT status_pair FILE_API(DriverSetMaxPinnedMemSize)(std::size_t size_kib) {
    status_pair status = fail_or_ok(FILE_NAME(DriverSetMaxPinnedMemSize));
    doubles::log_call(FILE_NAME(DriverSetMaxPinnedMemSize) " size_kib=%zu -> %d", size_kib, status.err);
    return status;
}
#endif

DOUBLE_EXPORT status_pair FILE_API(BufRegister)(const void* base, std::size_t length, int flags) {
    status_pair status = fail_or_ok(FILE_NAME(BufRegister));
    if (status.err == 0) {
        if (doubles::is_live("buffers", base)) {
            status.err = error_already_registered;
        } else {
            doubles::add_live("buffers", base);
        }
    }
    doubles::log_call(FILE_NAME(BufRegister) " base=%p length=%zu flags=%d -> %d", base, length, flags, status.err);
    return status;
}

DOUBLE_EXPORT status_pair FILE_API(BufDeregister)(const void* base) {
    status_pair status = fail_or_ok(FILE_NAME(BufDeregister));
    if (status.err == 0 && !doubles::remove_live("buffers", base)) status.err = error_not_registered;
    doubles::log_call(FILE_NAME(BufDeregister) " base=%p -> %d", base, status.err);
    return status;
}

DOUBLE_EXPORT status_pair FILE_API(HandleRegister)(void** handle, file_descriptor* descriptor) {
    status_pair status = fail_or_ok(FILE_NAME(HandleRegister));
    int fd = descriptor != nullptr ? descriptor->handle.fd : -1;
    if (status.err == 0) {
        if (handle == nullptr || descriptor == nullptr || descriptor->handle_type != 1 ||
            descriptor->fs_ops != nullptr || fcntl(fd, F_GETFD) == -1) {
            status.err = error_invalid_value;
        } else {
            auto* file = new registered_file{fd};
            doubles::add_live("handles", file);
            *handle = file;
        }
    }
    doubles::log_call(FILE_NAME(HandleRegister) " fd=%d -> %d handle=%p", fd, status.err,
                      status.err == 0 ? *handle : nullptr);
    return status;
}

DOUBLE_EXPORT void FILE_API(HandleDeregister)(void* handle) {
    doubles::enter(FILE_NAME(HandleDeregister));
    bool known = doubles::remove_live("handles", handle);
    doubles::log_call(FILE_NAME(HandleDeregister) " handle=%p -> %s", handle, known ? "ok" : "unknown");
    if (known) delete static_cast<registered_file*>(handle);  // after the log line, which prints the address
}

DOUBLE_EXPORT ssize_t FILE_API(Read)(void* handle, void* base, std::size_t size, off_t file_offset,
                                     off_t buffer_offset) {
    auto failure = static_cast<ssize_t>(doubles::enter(FILE_NAME(Read)));
    ssize_t result;
    if (failure != 0) {
        errno = EIO;
        result = failure;
    } else if (!doubles::is_live("handles", handle) || file_offset < 0 || buffer_offset < 0) {
        errno = EINVAL;
        result = -1;
    } else {
        auto limit = static_cast<std::size_t>(doubles::knob("read_limit", 0));
        std::size_t count = limit != 0 && size > limit ? limit : size;
        result = pread(static_cast<registered_file*>(handle)->fd, static_cast<char*>(base) + buffer_offset, count,
                       file_offset);
    }
    int saved = errno;
    doubles::log_call(FILE_NAME(Read) " handle=%p base=%p size=%zu file_offset=%lld buffer_offset=%lld -> %zd", handle,
                      base, size, static_cast<long long>(file_offset), static_cast<long long>(buffer_offset), result);
    errno = saved;
    return result;
}

#if !defined(DOUBLE_HIP) && !defined(DOUBLE_OMIT_VERSION)
DOUBLE_EXPORT status_pair cuFileGetVersion(int* version) {
    status_pair status = fail_or_ok("cuFileGetVersion");
    if (status.err == 0) *version = static_cast<int>(doubles::knob("cufile_version", 1140));
    doubles::log_call("cuFileGetVersion -> %d", status.err);
    return status;
}
#endif
