// unshuffle_bytes against its definition (output byte j*e+i is input byte
// i*m+j) for every element size, the vector widths 2, 4 and 8 most often and
// lengths on both sides of their 16-element blocks, and shuffle_bytes as its
// inverse. Input: element size u8, then the bytes (cut to a multiple of it).
#include <algorithm>

#include "container/payload_decode.hpp"
#include "fuzz_support.hpp"

namespace orvatensors::fuzz {
namespace {

std::size_t element_size(std::uint8_t selector) {
    switch (selector % 4) {
        case 0: return 2;
        case 1: return 4;
        case 2: return 8;
        default: return 1 + selector / 4 % 40;
    }
}

outcome run(std::span<const std::uint8_t> input) {
    if (input.empty()) return outcome::refused;
    const std::size_t e = element_size(input[0]);
    const std::span<const std::uint8_t> data = input.subspan(1, (input.size() - 1) / e * e);
    const std::size_t m = data.size() / e;
    // Exact-size buffers: a write past the end is a sanitizer report.
    bytes out(data.size());
    unshuffle_bytes(data.data(), out.data(), data.size(), e);
    for (std::size_t i = 0; i < e; ++i)
        for (std::size_t j = 0; j < m; ++j)
            if (out[j * e + i] != data[i * m + j]) finding("unshuffle_bytes breaks its definition");
    bytes back(data.size());
    shuffle_bytes(out.data(), back.data(), out.size(), e);
    if (!std::equal(back.begin(), back.end(), data.begin())) finding("shuffle_bytes does not invert unshuffle_bytes");
    return outcome::accepted;
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    for (const int selector : {0, 1, 2, 3, 11, 63}) {
        for (const std::size_t n : {15u, 16u, 17u, 255u, 1024u}) {
            const auto s = static_cast<std::uint8_t>(selector);
            out.push_back(builder().u8(s).raw(pattern_bytes(n * element_size(s), s)).take());
        }
    }
    return out;
}

}  // namespace

const fuzz_target unshuffle_target{"unshuffle", run, seeds};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::unshuffle_target)
