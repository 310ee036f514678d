#pragma once
// What the fuzz targets share: the target table the driver walks, a
// little-endian builder for seed inputs, memory files, and the way a target
// reports a broken property.
//
// A target takes one input and returns whether the routines under test
// accepted it; refusals must be std::runtime_error with the module's message
// form, and anything else (a crash, a sanitizer report, another exception, a
// broken property) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvatensors::fuzz {

using bytes = std::vector<std::uint8_t>;

enum class outcome { accepted, refused };

struct fuzz_target {
    std::string_view name;
    outcome (*run)(std::span<const std::uint8_t> input);
    std::vector<bytes> (*seeds)();
    // Inputs per driver iteration: cheap targets over hostile formats get more.
    unsigned weight = 1;
};

// Prints "finding: <what>" and aborts, after the driver's hook has saved the
// input at hand.
[[noreturn]] void finding(std::string_view what);
void set_finding_hook(void (*hook)());

// A memory file (memfd) holding `content`, closed on destruction.
class memory_file {
public:
    explicit memory_file(std::span<const std::uint8_t> content);
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file();
    int fd() const { return fd_; }
    // Cuts the file to `size` bytes.
    void truncate(std::uint64_t size) const;

private:
    int fd_ = -1;
};

// Little-endian fields appended to a byte string.
class builder {
public:
    builder& u8(std::uint8_t value);
    builder& u32(std::uint32_t value);
    builder& u64(std::uint64_t value);
    builder& raw(std::span<const std::uint8_t> data);
    builder& raw(std::string_view text);
    // A u32 length and the bytes.
    builder& compact(std::string_view text);
    builder& zeros(std::size_t n);
    std::size_t size() const { return out_.size(); }
    bytes take() { return std::move(out_); }

private:
    bytes out_;
};

// Reads little-endian fields from an input, giving zeros once it runs out.
class reader {
public:
    explicit reader(std::span<const std::uint8_t> input) : input_(input) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::span<const std::uint8_t> rest() const { return input_.subspan(at_); }
    std::size_t remaining() const { return input_.size() - at_; }

private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

// Bytes that compress somewhat, as tensor data does: a deterministic pattern.
bytes pattern_bytes(std::size_t n, std::uint32_t seed);

extern const fuzz_target byte_source_target;
extern const fuzz_target container_header_target;
extern const fuzz_target payload_ranges_target;
extern const fuzz_target checksum_field_target;
extern const fuzz_target payload_decode_target;
extern const fuzz_target unshuffle_target;

}  // namespace orvatensors::fuzz

// Each target file also defines the libFuzzer entry when built on its own
// (ORVATENSORS_LIBFUZZER): clang++ -fsanitize=fuzzer,address fuzz_x.cpp support.
#if defined(ORVATENSORS_LIBFUZZER)
#define ORVATENSORS_LIBFUZZER_ENTRY(target)                                             \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        (target).run(std::span<const std::uint8_t>(data, size));                        \
        return 0;                                                                       \
    }
#else
#define ORVATENSORS_LIBFUZZER_ENTRY(target)
#endif
