// The payload-range check and the header length, against the properties they
// promise: the check passes exactly when no two ranges overlap and all lie in
// the region, and a refusal names a problem that is really there; the header
// length is the smallest multiple of the alignment at or past the records, or
// an overflow refusal exactly when that multiple does not fit in 64 bits.
//
// Input: records end u64, alignment u64, region u64, mode u8, then ranges
// (start, length) as u32 pairs, or u64 pairs when mode is odd.
#include <stdexcept>
#include <string>

#include "container/byte_source.hpp"
#include "container/tensor_directory.hpp"
#include "fuzz_support.hpp"

namespace orvatensors::fuzz {
namespace {

constexpr std::size_t max_ranges = 64;
__extension__ using wide_u128 = unsigned __int128;  // wide enough for the rounded-up length

void check_header_length(std::uint64_t end_of_records, std::uint64_t alignment) {
    if (alignment == 0) return;  // callers refuse a zero alignment before they ask
    const wide_u128 wanted = (static_cast<wide_u128>(end_of_records) + alignment - 1) / alignment * alignment;
    try {
        const std::uint64_t length = aligned_header_length(end_of_records, alignment);
        if (length != wanted) finding("header length is not the next multiple of the alignment");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "ORVA alignment overflow") finding(std::string("unexpected refusal: ") + e.what());
        if (wanted <= UINT64_MAX) finding("header length refused although it fits");
    }
}

outcome run(std::span<const std::uint8_t> input) {
    reader in(input);
    const std::uint64_t end_of_records = in.u64();
    const std::uint64_t alignment = in.u64();
    check_header_length(end_of_records, alignment);

    const bool wide = (in.u8() & 1) != 0;
    const std::uint64_t region = wide ? in.u64() : in.u32();
    std::vector<payload_range> ranges;
    while (in.remaining() != 0 && ranges.size() < max_ranges) {
        const std::uint64_t start = wide ? in.u64() : in.u32() % 4096;
        const std::uint64_t length = wide ? in.u64() : in.u32() % 512;
        std::uint64_t end = 0;
        // The directory refuses empty and overflowing ranges before it lists them.
        if (length == 0 || __builtin_add_overflow(start, length, &end)) continue;
        ranges.push_back({start, end});
    }
    bool overlap = false;
    bool outside = false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        outside = outside || ranges[i].end > region;
        for (std::size_t j = i + 1; j < ranges.size(); ++j)
            overlap = overlap || (ranges[i].start < ranges[j].end && ranges[j].start < ranges[i].end);
    }

    const byte_source labels(static_cast<const void*>(nullptr), 0, "fuzz.orva", "ORVA metadata");
    std::vector<payload_range> checked = ranges;
    try {
        check_payload_ranges(labels, checked, region);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (message == "fuzz.orva: tensor payload ranges overlap") {
            if (!overlap) finding("overlap reported for disjoint ranges");
        } else if (message == "fuzz.orva: tensor payload range exceeds file size") {
            if (!outside) finding("a range reported outside the region it lies in");
        } else {
            finding("unexpected refusal: " + message);
        }
        return outcome::refused;
    }
    if (overlap || outside) finding(overlap ? "overlapping ranges accepted" : "a range outside the region accepted");
    if (checked.size() != ranges.size()) finding("the check lost ranges");
    return outcome::accepted;
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    // Laid out in order, out of order, touching, and the wide form near the top of the range.
    out.push_back(builder().u64(100).u64(32).u8(0).u32(1000).u32(0).u32(100).u32(100).u32(50).u32(150).u32(200).take());
    out.push_back(
        builder().u64(4096).u64(4096).u8(0).u32(600).u32(400).u32(100).u32(0).u32(400).u32(500).u32(100).take());
    out.push_back(
        builder().u64(~0ull - 40).u64(64).u8(1).u64(~0ull).u64(~0ull - 100).u64(50).u64(0).u64(1ull << 62).take());
    out.push_back(builder().u64(7).u64(1).u8(0).u32(64).u32(0).u32(32).u32(32).u32(32).take());
    return out;
}

}  // namespace

const fuzz_target payload_ranges_target{"payload_ranges", run, seeds};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::payload_ranges_target)
