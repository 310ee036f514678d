/*
 * Turns a corpus entry into a new fuzz input by applying a random number of small edits to a copy.
 * Each edit draws its kind, place and size from the caller's generator, so the generator's state
 * decides the outcome along with the base and the corpus. Two edits also borrow bytes from other
 * corpus entries. The size limit is applied after each edit, so growth cannot pile up over the
 * rounds.
 */
#include "mutate.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvatensors::fuzz {
namespace {

constexpr std::array<std::uint8_t, 6> interesting_8 = {0, 1, 0x7F, 0x80, 0xFE, 0xFF};
constexpr std::array<std::uint32_t, 14> interesting_32 = {
    0, 1, 2, 3, 4, 8, 16, 31, 32, 33, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
};
constexpr std::array<std::uint64_t, 10> interesting_64 = {
    0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1ull << 32, 1ull << 40, 0x7FFFFFFFFFFFFFFF, 1ull << 63, ~0ull,
};

// Writes up to width bytes, least significant first, and drops those that would fall past the end.
// The input keeps its length, and a field placed near the end is changed only in part.
void put_le(bytes& data, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width && at + i < data.size(); ++i)
        data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Bytes past the end count as zero, which mirrors the clipping in put_le.
std::uint64_t get_le(const bytes& data, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && at + i < data.size(); ++i) value |= std::uint64_t{data[at + i]} << (8 * i);
    return value;
}

// A block length that favours short blocks.
std::size_t block_length(rng& random, std::size_t limit) {
    if (limit == 0) return 0;
    // One draw in four may use the whole limit; the others stop at 32. With a limit of 1000 the
    // result is 1 to 32 mostly, and 1 to 1000 otherwise.
    const std::size_t cap = random.below(4) == 0 ? limit : std::min<std::size_t>(limit, 32);
    return 1 + random.below(cap);
}

void mutate_once(bytes& data, const std::vector<bytes>& corpus, rng& random, std::size_t max_size) {
    const std::size_t n = data.size();
    // Draws 0 to 11 have their own case and 12 falls to the default. The n != 0 guards matter
    // because below(0) would divide by zero; on empty input those cases change nothing.
    switch (random.below(13)) {
        case 0:
            if (n != 0) data[random.below(n)] ^= static_cast<std::uint8_t>(1u << random.below(8));
            break;
        case 1:
            if (n != 0) data[random.below(n)] = static_cast<std::uint8_t>(random.next());
            break;
        case 2:
            if (n != 0) data[random.below(n)] = interesting_8[random.below(interesting_8.size())];
            break;
        case 3:
            if (n != 0) put_le(data, random.below(n), interesting_32[random.below(interesting_32.size())], 4);
            break;
        case 4:
            if (n != 0) put_le(data, random.below(n), interesting_64[random.below(interesting_64.size())], 8);
            break;
        case 5:
            // A size-related value: the input's own length, near it, or a neighbour of what was there.
            if (n != 0) {
                const std::size_t at = random.below(n);
                const std::size_t width = random.below(2) == 0 ? 4 : 8;
                const std::uint64_t was = get_le(data, at, width);
                const std::uint64_t delta = 1 + random.below(35);
                // Sums wrap in 64 bits and put_le then keeps the low width bytes. With was 0,
                // delta 1 and width 4, was - delta is written as FF FF FF FF.
                const std::uint64_t choices[] = {n, n - 1, n + 1, was + delta, was - delta, was * 2, was / 2};
                put_le(data, at, choices[random.below(std::size(choices))], width);
            }
            break;
        case 6:
            if (n != 0) {
                const std::size_t at = random.below(n);
                // Since at is below n, the limit is at least 1 and the erased block ends within
                // the data. It may take everything and leave the input empty.
                const std::size_t len = block_length(random, n - at);
                data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + len));
            }
            break;
        case 7: {
            // The extra position allows an insert at the very end, and makes this case work on
            // empty input too.
            const std::size_t at = random.below(n + 1);
            const std::size_t len = block_length(random, 64);
            bytes block(len);
            const bool repeated = random.below(2) == 0;
            const auto fill = static_cast<std::uint8_t>(random.next());
            for (auto& b : block) b = repeated ? fill : static_cast<std::uint8_t>(random.next());
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
            break;
        }
        case 8:
            // A copy of one block of the input inserted elsewhere (repeats a record).
            if (n != 0) {
                const std::size_t from = random.below(n);
                const std::size_t len = block_length(random, n - from);
                // The block is copied out first because inserting a vector's own range into itself
                // is not allowed: the insert may move or reallocate the source.
                const bytes block(data.begin() + static_cast<std::ptrdiff_t>(from),
                                  data.begin() + static_cast<std::ptrdiff_t>(from + len));
                const std::size_t at = random.below(n + 1);
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
            }
            break;
        case 9:
            // Bytes of another entry written over the same place.
            if (n != 0 && !corpus.empty()) {
                const bytes& other = corpus[random.below(corpus.size())];
                if (other.empty()) break;
                const std::size_t from = random.below(other.size());
                // The cap at n keeps n - len + 1 at 1 or more, so the next draw is valid and the
                // copy stays inside data. With n 10 and len 10 the only place is 0.
                const std::size_t len = std::min(block_length(random, other.size() - from), n);
                const std::size_t at = random.below(n - len + 1);
                std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(from), len,
                            data.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        case 10:
            // This entry's head joined to another's tail.
            if (!corpus.empty()) {
                const bytes& other = corpus[random.below(corpus.size())];
                const std::size_t cut = random.below(n + 1);
                // Both cuts may fall at either end, so the result can be one whole entry, both
                // joined in full, or nothing.
                const std::size_t from = random.below(other.size() + 1);
                data.resize(cut);
                data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            }
            break;
        case 11:
            // The new length is strictly below n, so this always shortens the input, possibly to
            // nothing.
            if (n != 0) data.resize(random.below(n));
            break;
        default: {
            const std::size_t len = block_length(random, 16);
            for (std::size_t i = 0; i < len; ++i) data.push_back(static_cast<std::uint8_t>(random.next()));
            break;
        }
    }
    if (data.size() > max_size) data.resize(max_size);
}

}  // namespace

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // The cast keeps a negative char from being sign-extended into the upper bits, which would
    // make the hash depend on whether char is signed.
    for (const char c : name) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
    return hash;
}

bytes mutate(const bytes& base, const std::vector<bytes>& corpus, rng& random, std::size_t max_size) {
    bytes data = base;
    // Mostly one or two changes, sometimes a burst.
    const std::size_t rounds = std::size_t{1} << random.below(5);
    // The shift is 0 to 4, giving 1, 2, 4, 8 or 16 rounds. At least one round runs, so even a base
    // longer than max_size comes back cut to it.
    for (std::size_t i = 0; i < rounds; ++i) mutate_once(data, corpus, random, max_size);
    return data;
}

}  // namespace orvatensors::fuzz
