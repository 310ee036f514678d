/* A preloaded library that cuts the process off, as a crash would, once a
 * given number of bytes has reached regular files, and logs what the process
 * does to make its files durable.
 *
 *   ORVATENSORS_CUT_AFTER=k  the write that brings the count of bytes written
 *                            to regular files to k writes only up to k; then
 *                            the process is killed (SIGKILL). k = 0 kills at
 *                            the first write. Unset: nothing is cut.
 *   ORVATENSORS_CUT_LOG=path one line per event, in order: "write <bytes
 *                            before> <bytes> <inode written>", "fsync file",
 *                            "fsync directory", "rename", "link".
 *
 * Every call that writes file bytes is covered: write, pwrite, writev,
 * pwritev (and their 64 and v2 forms), sendfile, splice and
 * copy_file_range. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* Exported so that the dynamic linker can bind the program's calls to these wrappers ahead of the
   C library's functions. */
#define VISIBLE __attribute__((visibility("default")))

/* Guards written and the log. It is held across the real write too, so the count, the files and
   the log advance in the same order. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
/* Tells an unset limit from a limit of 0, which is a valid setting. */
static int have_limit;
static uint64_t limit;
/* Bytes that reached regular files so far, over all descriptors and threads. With a limit set it
   never passes limit, so limit - written cannot wrap. */
static uint64_t written;
static int log_fd = -1;

/* The definitions hidden by the wrappers, filled in by setup. Calls through the plain names would
   come back to this library instead of reaching the C library. */
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static ssize_t (*real_sendfile)(int, int, off_t*, size_t);
static ssize_t (*real_splice)(int, loff_t*, int, loff_t*, size_t, unsigned int);
static ssize_t (*real_copy_file_range)(int, loff_t*, int, loff_t*, size_t, unsigned int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_link)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);

/* RTLD_NEXT searches the objects after this library in the lookup order, so it finds the function
   that the wrapper hides. A missing one aborts here rather than leaving a null pointer to be
   called later. */
static void* next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        fprintf(stderr, "write_cut: %s not found\n", name);
        abort();
    }
    return found;
}

static void setup(void) {
    *(void**)&real_write = next("write");
    *(void**)&real_pwrite = next("pwrite");
    *(void**)&real_writev = next("writev");
    *(void**)&real_pwritev = next("pwritev");
    *(void**)&real_pwritev2 = next("pwritev2");
    *(void**)&real_sendfile = next("sendfile");
    *(void**)&real_splice = next("splice");
    *(void**)&real_copy_file_range = next("copy_file_range");
    *(void**)&real_fsync = next("fsync");
    *(void**)&real_fdatasync = next("fdatasync");
    *(void**)&real_rename = next("rename");
    *(void**)&real_renameat = next("renameat");
    *(void**)&real_renameat2 = next("renameat2");
    *(void**)&real_link = next("link");
    *(void**)&real_linkat = next("linkat");
    const char* text = getenv("ORVATENSORS_CUT_AFTER");
    /* An empty value counts as unset. Text that is not a number parses as 0 and so cuts at the
       first write. */
    if (text != NULL && *text != '\0') {
        have_limit = 1;
        limit = strtoull(text, NULL, 10);
    }
    const char* log_path = getenv("ORVATENSORS_CUT_LOG");
    if (log_path != NULL && *log_path != '\0') log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* Must run before a real_ pointer or log_fd is used. The first caller runs setup, and threads
   arriving meanwhile wait until it is done. */
static void init(void) { pthread_once(&once, setup); }

/* One line of the log; called with the lock held. */
static void note(const char* format, ...) {
    if (log_fd < 0) return;
    char line[128];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    /* vsnprintf returns the full length, so a line that did not fit is written as the 127
       characters kept. Using real_write keeps log bytes out of the count. */
    if (length > 0) (void)real_write(log_fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

/* For callers that do not hold the lock; counted already holds it and must use note, since the
   mutex is not recursive. */
static void note_locked(const char* line) {
    pthread_mutex_lock(&lock);
    note("%s", line);
    pthread_mutex_unlock(&lock);
}

/* The inode of a regular file open on fd, else 0. */
static uint64_t regular_inode(int fd) {
    struct stat st;
    /* Pipes, sockets, terminals and the log itself get 0 and are neither counted nor cut. So does
       a descriptor that fstat rejects: the real call is still made and reports its own error. */
    if (fd == log_fd || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    /* 0 is taken to mean "not a regular file", so an inode number of 0 is reported as 1. */
    return st.st_ino == 0 ? 1 : (uint64_t)st.st_ino;
}

enum call_kind {
    CALL_WRITE,
    CALL_PWRITE,
    CALL_WRITEV,
    CALL_PWRITEV,
    CALL_PWRITEV2,
    CALL_SENDFILE,
    CALL_SPLICE,
    CALL_COPY
};

/* One call that writes file bytes, with its arguments. */
struct call {
    enum call_kind kind;
    int out;
    int in;
    /* data serves write and pwrite, iov with count the vector calls. Fields a call does not use
       stay zero, and a non-null iov is what marks a vector call. */
    const void* data;
    const struct iovec* iov;
    int count;
    off_t offset;
    off_t* in_offset;
    loff_t* in_position;
    loff_t* out_position;
    unsigned int flags;
};

/* The first `allowed` bytes of an iovec array, in `out`; returns the count. */
static int clip(const struct iovec* iov, int count, size_t allowed, struct iovec* out) {
    /* Shortens copies, leaving the caller's array as it is. Lengths 4, 6 and 8 with 7 allowed
       become 4 and 3, and 2 is returned. out needs room for count entries. */
    int used = 0;
    for (int i = 0; i < count && allowed > 0; ++i) {
        out[used] = iov[i];
        if (out[used].iov_len > allowed) out[used].iov_len = allowed;
        allowed -= out[used].iov_len;
        ++used;
    }
    return used;
}

/* Makes the call with at most `allowed` bytes. */
static ssize_t perform(const struct call* c, size_t allowed) {
    struct iovec clipped[IOV_MAX];
    const int count = c->iov != NULL ? clip(c->iov, c->count, allowed, clipped) : 0;
    switch (c->kind) {
        case CALL_WRITE: return real_write(c->out, c->data, allowed);
        case CALL_PWRITE: return real_pwrite(c->out, c->data, allowed, c->offset);
        case CALL_WRITEV: return real_writev(c->out, clipped, count);
        case CALL_PWRITEV: return real_pwritev(c->out, clipped, count, c->offset);
        case CALL_PWRITEV2: return real_pwritev2(c->out, clipped, count, c->offset, (int)c->flags);
        case CALL_SENDFILE: return real_sendfile(c->out, c->in, c->in_offset, allowed);
        case CALL_SPLICE: return real_splice(c->in, c->in_position, c->out, c->out_position, allowed, c->flags);
        case CALL_COPY: return real_copy_file_range(c->in, c->in_position, c->out, c->out_position, allowed, c->flags);
    }
    errno = EINVAL;
    return -1;
}

/* Every call that writes file bytes: to a regular file it may write only up
 * to the limit, is counted and logged, and the process is killed once the
 * limit is reached. */
static ssize_t counted(const struct call* c, size_t length) {
    init();
    /* A count above IOV_MAX would overrun the clipped array in perform, so it is refused before
       anything is written. */
    if (c->iov != NULL && (c->count < 0 || c->count > IOV_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t inode = regular_inode(c->out);
    if (inode == 0) return perform(c, length);
    pthread_mutex_lock(&lock);
    const uint64_t before = written;
    size_t allowed = length;
    int cut = 0;
    /* With limit 100 and 90 written, a 25-byte write is allowed 10 bytes and cut, a 10-byte write
       is cut because it reaches the limit exactly, and a 9-byte write passes. Comparing with the
       remainder avoids an overflow in written + length. */
    if (have_limit && length >= limit - written) {
        allowed = (size_t)(limit - written);
        cut = 1;
    }
    /* A cut with no bytes left skips the real call, so limit 0 leaves the file untouched. A
       zero-length write without a cut is still passed on for its own result and errors. */
    const ssize_t result = allowed > 0 || !cut ? perform(c, allowed) : 0;
    /* Logging may change errno, and the caller must see it as the real call left it. */
    const int saved = errno;
    /* Counts what was written, not what was asked: a short write of 6 out of 10 bytes adds 6, and
       an error adds nothing. */
    if (result > 0) written += (uint64_t)result;
    note("write %" PRIu64 " %zd %" PRIu64 "\n", before, result > 0 ? result : 0, inode);
    /* SIGKILL cannot be caught, so no exit handler or stdio flush runs. The line is already
       logged, and the lock is still held so that no other thread gets more bytes into a regular
       file through counted. */
    if (cut) kill(getpid(), SIGKILL);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

static size_t total_length(const struct iovec* iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return total;
}

/* The interposed calls keep the C library's signatures, not its parameter names. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */

VISIBLE ssize_t write(int fd, const void* data, size_t length) {
    /* The compound literal lives until the enclosing block ends, so its address stays valid during
       the call, and members not named are zero. */
    return counted(&(struct call){.kind = CALL_WRITE, .out = fd, .data = data}, length);
}

VISIBLE ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
    return counted(&(struct call){.kind = CALL_PWRITE, .out = fd, .data = data, .offset = offset}, length);
}

VISIBLE ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) {
    /* Forwards to the wrapper rather than to a real_ pointer, so the bytes pass through counted. */
    return pwrite(fd, data, length, offset);
}

VISIBLE ssize_t writev(int fd, const struct iovec* iov, int count) {
    /* A negative count is not summed; counted then refuses it with EINVAL. */
    const size_t length = count > 0 ? total_length(iov, count) : 0;
    return counted(&(struct call){.kind = CALL_WRITEV, .out = fd, .iov = iov, .count = count}, length);
}

VISIBLE ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    const size_t length = count > 0 ? total_length(iov, count) : 0;
    return counted(&(struct call){.kind = CALL_PWRITEV, .out = fd, .iov = iov, .count = count, .offset = offset},
                   length);
}

VISIBLE ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
    return pwritev(fd, iov, count, offset);
}

VISIBLE ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    const size_t length = count > 0 ? total_length(iov, count) : 0;
    return counted(&(struct call){.kind = CALL_PWRITEV2,
                                  .out = fd,
                                  .iov = iov,
                                  .count = count,
                                  .offset = offset,
                                  .flags = (unsigned int)flags},
                   length);
}

VISIBLE ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    return pwritev2(fd, iov, count, offset, flags);
}

VISIBLE ssize_t sendfile(int out, int in, off_t* offset, size_t length) {
    /* Only the output side decides about counting: a regular file sent to a socket is not counted,
       while data sent into a regular file is. */
    return counted(&(struct call){.kind = CALL_SENDFILE, .out = out, .in = in, .in_offset = offset}, length);
}

VISIBLE ssize_t sendfile64(int out, int in, off_t* offset, size_t length) { return sendfile(out, in, offset, length); }

VISIBLE ssize_t splice(int in, loff_t* in_position, int out, loff_t* out_position, size_t length, unsigned int flags) {
    /* The C signature puts the input first, whereas perform works by field name, so in and out
       must be matched by name here. */
    return counted(&(struct call){.kind = CALL_SPLICE,
                                  .out = out,
                                  .in = in,
                                  .in_position = in_position,
                                  .out_position = out_position,
                                  .flags = flags},
                   length);
}

VISIBLE ssize_t copy_file_range(int in, loff_t* in_position, int out, loff_t* out_position, size_t length,
                                unsigned int flags) {
    return counted(&(struct call){.kind = CALL_COPY,
                                  .out = out,
                                  .in = in,
                                  .in_position = in_position,
                                  .out_position = out_position,
                                  .flags = flags},
                   length);
}

/* Directories get a line of their own because a rename or link becomes durable by syncing the
   directory, not just the file. The log itself and other kinds of descriptor leave no line. */
static void note_sync(int fd) {
    struct stat st;
    if (fd != log_fd && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        note_locked(S_ISDIR(st.st_mode) ? "fsync directory\n" : "fsync file\n");
}

VISIBLE int fsync(int fd) {
    init();
    /* Logged before the real call, so the line records the attempt whatever its result. */
    note_sync(fd);
    return real_fsync(fd);
}

VISIBLE int fdatasync(int fd) {
    /* Logs the same lines as fsync, so the log does not tell the two apart. */
    init();
    note_sync(fd);
    return real_fdatasync(fd);
}

VISIBLE int rename(const char* from, const char* to) {
    init();
    /* Noted before the rename takes place, so a rename that fails is in the log as well. */
    note_locked("rename\n");
    return real_rename(from, to);
}

VISIBLE int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    init();
    note_locked("rename\n");
    return real_renameat(from_dir, from, to_dir, to);
}

VISIBLE int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    init();
    note_locked("rename\n");
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

VISIBLE int link(const char* from, const char* to) {
    init();
    note_locked("link\n");
    return real_link(from, to);
}

VISIBLE int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    init();
    /* Shares its line with link, just as the three rename forms share theirs. */
    note_locked("link\n");
    return real_linkat(from_dir, from, to_dir, to, flags);
}

/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
