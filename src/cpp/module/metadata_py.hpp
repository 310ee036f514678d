#pragma once
// Typed metadata values between container headers and Python objects: the
// readers that decode a value or a counted key/value block, and the writer
// that encodes a dictionary. Shared by every container binding.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "container/byte_source.hpp"
#include "container/metadata_value.hpp"
#include "container/writer.hpp"
#include "module/object_arenas_py.hpp"
#include "module/py_objects.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

namespace metadata_detail {

// Lists of up to this many elements are made at full size at once, when the
// bytes left could hold them; longer ones grow as their elements arrive.
constexpr std::uint64_t presized_list_limit = 1u << 20;

inline PyObject* read_string(byte_source& src) {
    const std::uint64_t n = src.read_u64();
    if (n == 0) return checked(PyUnicode_FromStringAndSize(nullptr, 0));
    return decode_utf8(src.read_view(n));
}

// `reserved` is what the enclosing arrays' later elements still need at
// least: the bytes that remain minus it bound the elements a list may be
// made for at once, so nested lists together never reserve more slots than
// the file has bytes for.
inline PyObject* read_value(byte_source& src, std::uint32_t tag, int depth, std::uint64_t reserved);

inline PyObject* read_array(byte_source& src, int depth, std::uint64_t reserved) {
    if (depth >= metadata_max_array_depth)
        src.fail(src.context() + " arrays are nested deeper than " + std::to_string(metadata_max_array_depth) +
                 " levels");
    const std::uint32_t element_tag = src.read_u32();
    const std::uint64_t count = src.read_u64();
    const std::uint64_t element_bytes = metadata_value_min_bytes(element_tag);
    const std::uint64_t available = src.remaining() > reserved ? src.remaining() - reserved : 0;
    std::optional<huge_page_arenas> arenas;
    if (count >= huge_page_arenas_from && available / element_bytes >= huge_page_arenas_from) arenas.emplace();
    if (count <= presized_list_limit && count <= available / element_bytes) {
        py::object list = py::reinterpret_steal<py::object>(checked(PyList_New(static_cast<Py_ssize_t>(count))));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t after = reserved + (count - i - 1) * element_bytes;
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), read_value(src, element_tag, depth + 1, after));
        }
        return list.release().ptr();
    }
    // More elements than the bytes left could hold: the reads end it soon.
    py::object list = py::reinterpret_steal<py::object>(checked(PyList_New(0)));
    for (std::uint64_t i = 0; i < count; ++i) {
        py::object item = py::reinterpret_steal<py::object>(read_value(src, element_tag, depth + 1, reserved));
        if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
    }
    return list.release().ptr();
}

// A new reference, or throws.
inline PyObject* read_value(byte_source& src, std::uint32_t tag, int depth, std::uint64_t reserved) {
    switch (tag) {
        case METADATA_U8: return checked(PyLong_FromUnsignedLong(src.read_u8()));
        case METADATA_I8: return checked(PyLong_FromLong(static_cast<std::int8_t>(src.read_u8())));
        case METADATA_U16: return checked(PyLong_FromUnsignedLong(src.read_u16()));
        case METADATA_I16: return checked(PyLong_FromLong(static_cast<std::int16_t>(src.read_u16())));
        case METADATA_U32: return checked(PyLong_FromUnsignedLong(src.read_u32()));
        case METADATA_I32: return checked(PyLong_FromLong(static_cast<std::int32_t>(src.read_u32())));
        case METADATA_U64: return checked(PyLong_FromUnsignedLongLong(src.read_u64()));
        case METADATA_I64: return checked(PyLong_FromLongLong(static_cast<std::int64_t>(src.read_u64())));
        case METADATA_F32: {
            const std::uint32_t bits = src.read_u32();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return checked(PyFloat_FromDouble(static_cast<double>(value)));
        }
        case METADATA_F64: {
            const std::uint64_t bits = src.read_u64();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return checked(PyFloat_FromDouble(value));
        }
        case METADATA_BOOL: return Py_NewRef(src.read_u8() != 0 ? Py_True : Py_False);
        case METADATA_STRING: return read_string(src);
        case METADATA_ARRAY: return read_array(src, depth, reserved);
        default: src.fail("unknown " + src.context() + " value type");
    }
}

// str (as UTF-8), bytes or bytearray, with its u64 length first.
inline void append_text(std::string& out, py::handle text) {
    const std::string bytes = py::cast<std::string>(text);
    append_u64(out, bytes.size());
    out.append(bytes);
}

[[noreturn]] inline void unsupported_value() { throw std::runtime_error("unsupported DIDIRE metadata value type"); }

inline void append_array(std::string& out, py::handle sequence) {
    const std::size_t n = py::len(sequence);
    append_u32(out, METADATA_ARRAY);
    if (n == 0) {
        append_u32(out, METADATA_STRING);
        append_u64(out, 0);
        return;
    }
    py::object first = py::reinterpret_steal<py::object>(checked(PySequence_GetItem(sequence.ptr(), 0)));
    const bool strings = PyUnicode_Check(first.ptr());
    if (!strings && !PyLong_Check(first.ptr())) unsupported_value();
    append_u32(out, strings ? METADATA_STRING : METADATA_U32);
    append_u64(out, n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object item = i == 0 ? first
                                 : py::reinterpret_steal<py::object>(
                                       checked(PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(i))));
        if (strings) {
            append_text(out, item);
            continue;
        }
        const std::uint64_t value = py::cast<std::uint64_t>(item);
        if (value > UINT32_MAX) throw std::runtime_error("DIDIRE metadata array integer exceeds UINT32");
        append_u32(out, static_cast<std::uint32_t>(value));
    }
}

}  // namespace metadata_detail

// Decodes one value of a known tag into a new Python object.
inline py::object read_metadata_value(byte_source& src, std::uint32_t tag) {
    return py::reinterpret_steal<py::object>(metadata_detail::read_value(src, tag, 0, 0));
}

// Decodes `count` key/value entries into a dictionary in file order.
inline py::dict read_metadata_block(byte_source& src, std::uint64_t count, std::string_view block_name) {
    using namespace metadata_detail;
    py::dict block;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t key_length = src.read_u64();
        const std::string_view key_bytes = key_length == 0 ? std::string_view() : src.read_view(key_length);
        py::object key = py::reinterpret_steal<py::object>(decode_utf8(key_bytes));
        const int present = PyDict_Contains(block.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present != 0) {
            std::string sentence;
            sentence.append("duplicate ").append(block_name).append(" key: ").append(key_bytes);
            src.fail(sentence);
        }
        const std::uint32_t tag = src.read_u32();
        py::object value = read_metadata_value(src, tag);
        if (PyDict_SetItem(block.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return block;
}

// Appends one entry per item of the dictionary, in its order: str, bool, int
// (u32 or u64 by value), and lists or tuples of str or of int.
inline void write_metadata_entries(std::string& out, const py::dict& metadata) {
    using namespace metadata_detail;
    // A snapshot: conversions below may run Python code that changes the dict.
    py::list items = py::reinterpret_steal<py::list>(checked(PyDict_Items(metadata.ptr())));
    for (py::handle item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        append_text(out, key);
        if (PyUnicode_Check(value.ptr())) {
            append_u32(out, METADATA_STRING);
            append_text(out, value);
        } else if (Py_IS_TYPE(value.ptr(), &PyBool_Type)) {
            append_u32(out, METADATA_BOOL);
            out.push_back(value.ptr() == Py_True ? 1 : 0);
        } else if (PyLong_Check(value.ptr())) {
            const std::uint64_t number = py::cast<std::uint64_t>(value);
            if (number <= UINT32_MAX) {
                append_u32(out, METADATA_U32);
                append_u32(out, static_cast<std::uint32_t>(number));
            } else {
                append_u32(out, METADATA_U64);
                append_u64(out, number);
            }
        } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            append_array(out, value);
        } else {
            unsupported_value();
        }
    }
}

}  // namespace orvatensors::binding
