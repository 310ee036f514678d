#pragma once
// Tags of the typed metadata values that ORVA and DIDIRE headers store.
#include <cstdint>

namespace orvatensors {

enum metadata_value_type : std::uint32_t {
    METADATA_U8 = 0,
    METADATA_I8 = 1,
    METADATA_U16 = 2,
    METADATA_I16 = 3,
    METADATA_U32 = 4,
    METADATA_I32 = 5,
    METADATA_U64 = 6,
    METADATA_I64 = 7,
    METADATA_F32 = 8,
    METADATA_F64 = 9,
    METADATA_BOOL = 10,
    METADATA_STRING = 11,
    METADATA_ARRAY = 12,
};

// Arrays may hold arrays; deeper nesting than this is refused so that a
// crafted header cannot exhaust the stack.
constexpr int metadata_max_array_depth = 64;

// The fewest stored bytes of one value of the tag (array elements carry no
// tag of their own); used to bound reservations by the bytes that remain.
constexpr std::uint64_t metadata_value_min_bytes(std::uint32_t tag) {
    switch (tag) {
        case METADATA_U16:
        case METADATA_I16: return 2;
        case METADATA_U32:
        case METADATA_I32:
        case METADATA_F32: return 4;
        case METADATA_U64:
        case METADATA_I64:
        case METADATA_F64:
        case METADATA_STRING: return 8;
        case METADATA_ARRAY: return 12;
        default: return 1;
    }
}

}  // namespace orvatensors
