/*
 * Gives the fuzz targets their shared plumbing: reporting a broken property, putting bytes behind
 * a file descriptor, and encoding and decoding test inputs. Seeds are written least significant
 * byte first and read back in the same order, so a target's reads must follow the field order its
 * seeds were built in. The hook that runs before an abort is one process-wide pointer with no
 * locking.
 */
#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvatensors::fuzz {
namespace {

void (*finding_hook)() = nullptr;

}  // namespace

void finding(std::string_view what) {
    // A string_view need not end in a zero byte, so the length is passed as the precision.
    // Printing comes before the hook, so the message is already out whatever the hook does.
    std::fprintf(stderr, "finding: %.*s\n", static_cast<int>(what.size()), what.data());
    if (finding_hook != nullptr) finding_hook();
    std::abort();
}

void set_finding_hook(void (*hook)()) { finding_hook = hook; }

memory_file::memory_file(std::span<const std::uint8_t> content) : fd_(::memfd_create("orvatensors-fuzz", MFD_CLOEXEC)) {
    // This is a logic_error because targets take a runtime_error as a refusal by the code under
    // test, and a failing environment must not pass for one.
    if (fd_ < 0) throw std::logic_error("memfd_create failed");
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
        if (n <= 0) throw std::logic_error("writing the memory file failed");
        done += static_cast<std::size_t>(n);
    }
}

memory_file::~memory_file() { ::close(fd_); }

void memory_file::truncate(std::uint64_t size) const {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::logic_error("ftruncate failed");
}

builder& builder::u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
}

builder& builder::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

builder& builder::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

builder& builder::raw(std::span<const std::uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
}

builder& builder::raw(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
}

builder& builder::compact(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())).raw(text); }

builder& builder::zeros(std::size_t n) {
    out_.resize(out_.size() + n, 0);
    return *this;
}

// Past the end the position stays put, so remaining() stops at 0 and cannot wrap below it.
std::uint8_t reader::u8() { return at_ < input_.size() ? input_[at_++] : 0; }

std::uint32_t reader::u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{u8()} << (8 * i);
    return value;
}

std::uint64_t reader::u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{u8()} << (8 * i);
    return value;
}

bytes pattern_bytes(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere. Seed 0 starts
        // at state 1, steps to 1015568748, whose top four bits are 3, and so yields a zero byte.
        state = state * 1664525u + 1013904223u;
        // Few distinct values, runs of zeros: compressible, not trivial.
        out[i] = (state >> 28) < 5 ? 0 : static_cast<std::uint8_t>((state >> 24) % 24);
    }
    return out;
}

}  // namespace orvatensors::fuzz
