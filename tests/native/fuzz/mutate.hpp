#pragma once
// The driver's deterministic mutations: bit and byte changes, interesting
// integers written over length and count fields, block erase, insert, copy,
// splices with other corpus entries and truncation, stacked a few at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace orvatensors::fuzz {

// splitmix64: small, fast and the same on every platform.
class rng {
public:
    explicit rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n); n must be non-zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// FNV-1a of a name, to give every target a stream of its own.
std::uint64_t name_hash(std::string_view name);

// A mutated copy of `base`, at most `max_size` bytes long.
bytes mutate(const bytes& base, const std::vector<bytes>& corpus, rng& random, std::size_t max_size);

}  // namespace orvatensors::fuzz
