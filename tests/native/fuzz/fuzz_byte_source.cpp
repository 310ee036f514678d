// byte_source over memory and over a descriptor, driven by one script of
// reads: both must agree on every value, every refusal and every cursor. A
// third source reads a file cut short of its stated size: whatever it returns
// must match memory; it may only fail where the bytes are missing.
//
// Input: shift u8, cut u8, op count u8, ops (kind u8, argument u64) and the
// content pattern; the content is the pattern repeated up to its length
// shifted left by the low 4 bits of `shift`, at most 512 KiB, or 9 MiB (past
// the largest read-ahead) when its high 4 bits are all set.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "container/byte_source.hpp"
#include "fuzz_support.hpp"

namespace orvatensors::fuzz {
namespace {

constexpr std::size_t content_limit = 512u << 10;
constexpr std::size_t large_content_limit = 9u << 20;

struct step_result {
    std::optional<std::string> error;
    bytes value;
    std::uint64_t cursor = 0;
    std::uint64_t size = 0;

    bool operator==(const step_result&) const = default;
};

struct op {
    std::uint8_t kind;
    std::uint64_t argument;
};

template <class T>
void append_scalar(bytes& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

// A length that is mostly near what remains, sometimes anything.
std::uint64_t length_from(std::uint64_t argument, const byte_source& src) {
    const std::uint64_t scale = src.size() + 16;
    switch (argument & 3) {
        case 0: return (argument >> 2) % 17;
        case 1: return (argument >> 2) % scale;
        case 2: return src.remaining() + ((argument >> 2) % 3) - 1;
        default: return argument >> 2;
    }
}

step_result apply(byte_source& src, const op& o) {
    step_result r;
    try {
        switch (o.kind % 8) {
            case 0: append_scalar(r.value, src.read_u8()); break;
            case 1: append_scalar(r.value, src.read_u16()); break;
            case 2: append_scalar(r.value, src.read_u32()); break;
            case 3: append_scalar(r.value, src.read_u64()); break;
            case 4: {
                const std::string_view view = src.read_view(length_from(o.argument, src));
                r.value.assign(view.begin(), view.end());
                break;
            }
            case 5: {
                // A length past the end must be refused before any byte is written:
                // the buffer holds only what the source can give, so a write past it
                // is a sanitizer report.
                const std::uint64_t n = length_from(o.argument, src);
                bytes out(std::min(n, src.remaining()));
                src.read_exact(out.data(), n);
                r.value = std::move(out);
                break;
            }
            case 6: {
                const std::uint64_t position = (o.argument >> 24) % (src.size() + 8);
                const std::uint64_t n = o.argument & 0xFFFFFF;
                bytes out(std::min(n, src.size() - std::min(position, src.size())));
                src.read_at(position, out.data(), n);
                r.value = std::move(out);
                break;
            }
            default: src.set_size(std::min(src.size(), o.argument % (src.size() + 1))); break;
        }
    } catch (const std::runtime_error& e) {
        r.error = e.what();
    }
    r.cursor = src.cursor();
    r.size = src.size();
    return r;
}

bool is_read_failure(const step_result& r, const byte_source& src) {
    return r.error && *r.error == src.label() + ": failed to read " + src.context();
}

outcome run(std::span<const std::uint8_t> input) {
    reader in(input);
    const std::uint8_t shift_byte = in.u8();
    const unsigned shift = shift_byte & 15u;
    const std::size_t limit = (shift_byte & 0xF0u) == 0xF0u ? large_content_limit : content_limit;
    const std::uint8_t cut = in.u8();
    std::vector<op> ops(in.u8() % 24);
    for (op& o : ops) {
        o.kind = in.u8();
        o.argument = in.u64();
    }
    const std::span<const std::uint8_t> pattern = in.rest();
    bytes content;
    if (!pattern.empty()) {
        const std::size_t length = std::min(pattern.size() << shift, limit);
        content.reserve(length);
        while (content.size() < length)
            content.insert(
                content.end(), pattern.begin(),
                pattern.begin() + static_cast<std::ptrdiff_t>(std::min(pattern.size(), length - content.size())));
    }

    memory_file file(content);
    memory_file short_file(content);
    // The short file loses a part of its tail; the stated size stays.
    const std::uint64_t kept = content.size() - content.size() * cut / 256;
    short_file.truncate(kept);

    byte_source from_memory(content.data(), content.size(), "fuzz.orva", "ORVA metadata");
    byte_source from_fd(file.fd(), content.size(), "fuzz.orva", "ORVA metadata");
    byte_source from_short(short_file.fd(), content.size(), "fuzz.orva", "ORVA metadata");
    bool short_agrees = true;
    bool refused = false;
    for (const op& o : ops) {
        const step_result expected = apply(from_memory, o);
        const step_result got = apply(from_fd, o);
        if (!(got == expected))
            finding("descriptor and memory sources differ at op " + std::to_string(o.kind % 8) + ": " +
                    got.error.value_or("<value>") + " / " + expected.error.value_or("<value>"));
        if (short_agrees) {
            const step_result partial = apply(from_short, o);
            if (is_read_failure(partial, from_short)) {
                // Bytes past the cut are missing: from here on the cursors may differ.
                short_agrees = false;
            } else if (!(partial == expected)) {
                finding("a file cut short returned what memory does not hold: " + partial.error.value_or("<value>"));
            }
        }
        refused = refused || expected.error.has_value();
    }
    return refused || ops.empty() ? outcome::refused : outcome::accepted;
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    const std::uint8_t shifts[] = {0, 4, 9, 0xFF};
    for (std::size_t s = 0; s < std::size(shifts); ++s) {
        builder b;
        b.u8(shifts[s]).u8(static_cast<std::uint8_t>(s * 40)).u8(12);
        // Reads of every width, views across the read-ahead, positioned reads, a size cut.
        const op script[] = {{0, 0},
                             {2, 0},
                             {3, 0},
                             {4, (70000ull << 2) | 1},
                             {1, 0},
                             {4, 2},
                             {6, (5ull << 24) | 4096},
                             {5, (3ull << 2)},
                             {4, (1ull << 2) | 3},
                             {7, 1u << 20},
                             {3, 0},
                             {4, 2}};
        for (const op& o : script) b.u8(o.kind).u64(o.argument);
        b.raw(pattern_bytes(200 + 300 * s, static_cast<std::uint32_t>(s)));
        out.push_back(b.take());
    }
    return out;
}

}  // namespace

const fuzz_target byte_source_target{"byte_source", run, seeds};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::byte_source_target)
