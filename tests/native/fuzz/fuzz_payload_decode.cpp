// The stored-payload decode (read, checksum, ZSTD, unshuffle) that every
// decoder shares, from a memory file, and the host copy after it. What it
// returns must equal what a plain reference makes of the same stored bytes:
// a streaming ZSTD decode, checked for the exact logical size, and a
// byte-by-byte unshuffle; every refusal carries the label or "ORVA".
//
// Input: flags u8, codec u8, element size u8, checksum mode u8 (none, a
// correct CRC-32, a correct SHA-256, or the raw field and type below),
// logical bytes u32, prefix u8 (bytes before the payload), overclaim u8
// (from 128 on, bytes claimed past the file), raw type u8, raw field [32],
// stored bytes.
#include <zstd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "container/payload_decode.hpp"
#include "fuzz_support.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors::fuzz {
namespace {

// Larger claims cost memory without reaching new code.
constexpr std::uint32_t logical_limit = 32u << 20;

struct decode_case {
    std::uint32_t flags;
    std::uint32_t codec;
    std::uint32_t elem;
    std::uint32_t checksum_type;
    checksum_field field;
    std::uint64_t logical;
    std::uint64_t prefix;
    std::uint64_t overclaim;
    std::span<const std::uint8_t> stored;
};

decode_case read_case(std::span<const std::uint8_t> input) {
    reader in(input);
    decode_case c{};
    c.flags = in.u8() & 7;
    c.codec = in.u8() % 3;
    c.elem = in.u8();
    const std::uint8_t mode = in.u8() % 4;
    c.logical = in.u32() % (logical_limit + 1);
    c.prefix = in.u8();
    const std::uint8_t claim = in.u8();
    c.overclaim = claim >= 128 ? claim - 127u : 0u;
    const std::uint32_t raw_type = in.u8() % 4;
    for (std::uint8_t& b : c.field) b = in.u8();
    c.stored = in.rest();
    if (mode != 3) {
        c.checksum_type = mode;
        c.field = make_checksum_field(mode, c.stored.data(), c.stored.size());
    } else {
        c.checksum_type = raw_type;
    }
    return c;
}

// Sets the fields whatever their types (plain integers, enums, a field held
// by pointer or by value).
stored_payload make_payload(const decode_case& c) {
    stored_payload payload{};
    [&](auto& p) {
        p.payload_offset = c.prefix;
        p.stored_nbytes = c.stored.size() + c.overclaim;
        p.logical_nbytes = c.logical;
        p.tensor_flags = static_cast<std::remove_cvref_t<decltype(p.tensor_flags)>>(c.flags);
        p.compression_codec = static_cast<std::remove_cvref_t<decltype(p.compression_codec)>>(c.codec);
        p.shuffle_elem_size = static_cast<std::remove_cvref_t<decltype(p.shuffle_elem_size)>>(c.elem);
        p.checksum_type = static_cast<std::remove_cvref_t<decltype(p.checksum_type)>>(c.checksum_type);
        if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(p.checksum)>>) p.checksum = c.field.data();
        else std::copy(c.field.begin(), c.field.end(), std::begin(p.checksum));
    }(payload);
    return payload;
}

// A streaming decode of every frame, refused unless it gives exactly `logical` bytes.
std::optional<bytes> reference_zstd(std::span<const std::uint8_t> stored, std::uint64_t logical) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    bytes out(logical + 1);
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    std::size_t last = 0;
    while (in.pos < in.size) {
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(last) || o.pos > logical) return std::nullopt;
        if (last != 0 && in.pos == in.size) {
            // All input taken but the frame is not done: flush what is left.
            const std::size_t before = o.pos;
            last = ZSTD_decompressStream(dctx.get(), &o, &in);
            if (ZSTD_isError(last) || o.pos > logical || (last != 0 && o.pos == before)) return std::nullopt;
        }
    }
    if (last != 0 || o.pos != logical) return std::nullopt;
    out.resize(o.pos);
    return out;
}

// What a correct decode returns, or nothing when it must refuse.
std::optional<bytes> reference_decode(const decode_case& c) {
    if (c.flags > 3 || c.overclaim != 0) return std::nullopt;
    const bool compressed = (c.flags & 1) != 0;
    const bool shuffled = (c.flags & 2) != 0;
    if (!compressed && c.codec != 0) return std::nullopt;
    if (shuffled && c.elem == 0) return std::nullopt;
    if (c.checksum_type > 2) return std::nullopt;
    if (c.checksum_type == 0 && std::any_of(c.field.begin(), c.field.end(), [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    if (c.checksum_type != 0 && c.field != make_checksum_field(c.checksum_type, c.stored.data(), c.stored.size()))
        return std::nullopt;
    std::optional<bytes> stage = bytes(c.stored.begin(), c.stored.end());
    if (compressed && c.codec == 1) stage = reference_zstd(c.stored, c.logical);
    if (compressed && c.codec == 2) return std::nullopt;
    if (!stage || stage->size() != c.logical) return std::nullopt;
    if (shuffled) {
        if (stage->size() % c.elem != 0) return std::nullopt;
        const std::size_t m = stage->size() / c.elem;
        bytes out(stage->size());
        for (std::size_t i = 0; i < c.elem; ++i)
            for (std::size_t j = 0; j < m; ++j) out[j * c.elem + i] = (*stage)[i * m + j];
        stage = std::move(out);
    }
    return stage;
}

outcome run(std::span<const std::uint8_t> input) {
    const decode_case c = read_case(input);
    bytes file_bytes(c.prefix, 0xA5);
    file_bytes.insert(file_bytes.end(), c.stored.begin(), c.stored.end());
    memory_file file(file_bytes);
    const stored_payload payload = make_payload(c);
    const std::optional<bytes> expected = reference_decode(c);
    try {
        const host_bytes decoded = decode_stored_payload(file.fd(), "fuzz.orva", "w", payload, "payload");
        if (!expected) finding("a payload the reference refuses was decoded");
        if (decoded.size() != expected->size() || !std::equal(expected->begin(), expected->end(), decoded.data()))
            finding("decoded bytes differ from the reference");
        bytes landed(decoded.size() + 1, 0x5A);
        copy_decoded_to_destination(reinterpret_cast<std::uintptr_t>(landed.data()), false, decoded);
        if (!std::equal(expected->begin(), expected->end(), landed.begin()) || landed.back() != 0x5A)
            finding("the host copy differs from the decoded bytes");
        return outcome::accepted;
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (!message.starts_with("fuzz.orva: ") && !message.starts_with("ORVA "))
            finding("a refusal without the label: " + message);
        if (expected) finding("a payload the reference decodes was refused: " + message);
        return outcome::refused;
    }
}

bytes zstd_frame(std::span<const std::uint8_t> data, bool with_size) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, with_size ? 0 : 1);
    bytes out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) throw std::logic_error("seed compression failed");
    out.resize(n);
    return out;
}

bytes shuffled(std::span<const std::uint8_t> data, std::size_t e) {
    bytes out(data.size());
    shuffle_bytes(data.data(), out.data(), data.size(), e);
    return out;
}

bytes decode_input(std::uint8_t flags, std::uint8_t codec, std::uint8_t elem, std::uint8_t mode, std::size_t logical,
                   std::span<const std::uint8_t> stored) {
    return builder()
        .u8(flags)
        .u8(codec)
        .u8(elem)
        .u8(mode)
        .u32(static_cast<std::uint32_t>(logical))
        .u8(3)
        .u8(0)
        .u8(0)
        .zeros(32)
        .raw(stored)
        .take();
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    const bytes logical = pattern_bytes(4096, 11);
    out.push_back(decode_input(0, 0, 0, 1, logical.size(), logical));
    out.push_back(decode_input(0, 0, 0, 0, 0, {}));
    out.push_back(decode_input(1, 1, 0, 2, logical.size(), zstd_frame(logical, true)));
    out.push_back(decode_input(1, 1, 0, 0, logical.size(), zstd_frame(logical, false)));
    for (const std::uint8_t e : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{8}}) {
        out.push_back(decode_input(2, 0, e, 1, logical.size() / e * e,
                                   shuffled(std::span(logical).first(logical.size() / e * e), e)));
        out.push_back(decode_input(3, 1, e, 0, logical.size(), zstd_frame(shuffled(logical, e), true)));
    }
    // A frame that announces more than it holds.
    const bytes big = pattern_bytes(1 << 20, 4);
    bytes frame = zstd_frame(big, true);
    frame.resize(frame.size() / 2);
    out.push_back(decode_input(1, 1, 0, 0, big.size(), frame));
    return out;
}

}  // namespace

const fuzz_target payload_decode_target{"payload_decode", run, seeds, 2};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::payload_decode_target)
