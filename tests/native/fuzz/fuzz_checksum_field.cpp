// The checksum-field rule and the checksums it guards.
// - validate_checksum_field against the rule written out here: SHA-256 takes
//   any field, CRC-32 only its first 4 bytes, no checksum only zeros, and any
//   other type is refused; every message exact.
// - crc32_update against a bit-at-a-time CRC-32, whole and in two pieces (the
//   folded, sliced and byte loops all see lengths around their edges).
// - a field that make_checksum_field builds always passes the rule.
//
// Input: type i32, 32-byte field, split u16, then the data.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors::fuzz {
namespace {

const std::string label = "fuzz.orva";
const std::string what = "tensor w";

std::uint32_t crc32_bitwise(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string expected_refusal(std::int32_t type, std::span<const std::uint8_t> field) {
    const auto nonzero_from = [&](std::size_t first) {
        return std::any_of(field.begin() + static_cast<std::ptrdiff_t>(first), field.end(),
                           [](std::uint8_t b) { return b != 0; });
    };
    switch (type) {
        case 2: return "";
        case 1: return nonzero_from(4) ? label + ": CRC32 " + what + " checksum must use only the first 4 bytes" : "";
        case 0: return nonzero_from(0) ? label + ": checksum-less " + what + " must use a zero checksum field" : "";
        default: return label + ": " + what + " uses unknown checksum type";
    }
}

std::string refusal_of(std::int32_t type, const std::uint8_t* field) {
    try {
        validate_checksum_field(type, field, label, what);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

outcome run(std::span<const std::uint8_t> input) {
    reader in(input);
    const auto type = static_cast<std::int32_t>(in.u32());
    std::uint8_t field[32];
    for (std::uint8_t& b : field) b = in.u8();
    const std::size_t split = in.u32() & 0xFFFF;
    const std::span<const std::uint8_t> data = in.rest();

    const std::string expected = expected_refusal(type, field);
    const std::string got = refusal_of(type, field);
    if (got != expected) finding("checksum field rule: got \"" + got + "\", expected \"" + expected + "\"");

    const std::uint32_t reference = crc32_bitwise(data);
    if (crc32_update(0, data.data(), data.size()) != reference) finding("crc32_update differs from the bitwise CRC-32");
    const std::size_t head = std::min(split, data.size());
    const std::uint32_t pieces = crc32_update(crc32_update(0, data.data(), head), data.data() + head,
                                              data.size() - head);
    if (pieces != reference) finding("crc32_update in two pieces differs from one pass");

    for (const std::uint32_t kind : {0u, 1u, 2u}) {
        const checksum_field made = make_checksum_field(kind, data.data(), data.size());
        if (!refusal_of(static_cast<std::int32_t>(kind), made.data()).empty()) finding("a built field breaks the rule");
        std::uint32_t stored_crc = 0;
        for (int i = 3; i >= 0; --i) stored_crc = (stored_crc << 8) | made[static_cast<std::size_t>(i)];
        if (kind == 1 && stored_crc != reference) finding("a built CRC-32 field does not hold the CRC");
    }
    return expected.empty() ? outcome::accepted : outcome::refused;
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    const bytes data = pattern_bytes(300, 5);
    out.push_back(builder().u32(0).zeros(32).u32(17).raw(data).take());
    out.push_back(builder().u32(1).u32(0xCBF43926).zeros(28).u32(64).raw(data).take());
    out.push_back(builder().u32(2).raw(pattern_bytes(32, 9)).u32(1).raw(pattern_bytes(97, 2)).take());
    out.push_back(builder().u32(3).zeros(32).u32(0).raw("123456789").take());
    return out;
}

}  // namespace

const fuzz_target checksum_field_target{"checksum_field", run, seeds};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::checksum_field_target)
