/*
 * Finds the newest footer overlay of a container, merges its entries into the container's
 * metadata, and appends new overlays. Reading goes from trailer to body to a decoded dictionary,
 * which the parse then merges over the base metadata. Appending builds a body in memory and puts
 * it through that same decoder and a full parse before the write, so both directions keep one set
 * of rules.
 */
#include "module/orva_overlay_py.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/failure.hpp"
#include "common/file_descriptor.hpp"
#include "container/tensor_directory.hpp"
#include "container/writer.hpp"
#include "module/metadata_py.hpp"
#include "module/orva_parse_py.hpp"
#include "module/py_objects.hpp"

namespace orvatensors::binding {
namespace {

// The body's magic, entries and exact length, as any overlay must hold them.
footer_overlay_state overlay_from_body(const footer_trailer& trailer, const void* body, std::uint64_t size,
                                       const std::string& label) {
    byte_source src(body, size, label, std::string(footer_overlay_context));
    if (src.read_u32() != footer_overlay_magic) src.fail("invalid ORVA footer overlay magic");
    const std::uint64_t count = src.read_u64();
    footer_overlay_state state;
    state.metadata = read_metadata_block(src, count, "footer overlay metadata");
    // The entry count comes from the body itself, so the cursor must end exactly on the body's
    // size; a count smaller than the entries present fails here.
    if (src.cursor() != size) src.fail("ORVA footer overlay has trailing bytes");
    state.present = true;
    state.trailer = trailer;
    return state;
}

}  // namespace

footer_overlay_state read_footer_overlay(byte_source& src) {
    const std::optional<footer_trailer> trailer = read_footer_trailer(src);
    if (!trailer) return {};
    const host_bytes body = read_footer_body(src, *trailer);
    return overlay_from_body(*trailer, body.data(), body.size(), src.label());
}

void merge_footer_overlay(py::dict& base, const py::dict& overlay) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(overlay.ptr(), &position, &key, &value)) {
        Py_ssize_t length = 0;
        // The UTF-8 bytes belong to the key object, so `name` is valid only while `overlay` holds
        // that key. A key that is not a string gives null with the Python error already set.
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
        if (utf8 == nullptr) throw py::error_already_set();
        const std::string_view name(utf8, static_cast<std::size_t>(length));
        if (is_structural_overlay_key(name))
            fail("ORVA footer overlay cannot override structural key: " + std::string(name));
        // PyDict_Next lends its references and PyDict_SetItem takes its own, so nothing is
        // released here. A throw on a later key leaves the earlier ones merged into `base`.
        if (PyDict_SetItem(base.ptr(), key, value) != 0) throw py::error_already_set();
    }
}

py::dict overlay_dict(const footer_overlay_state& overlay) {
    const footer_trailer& t = overlay.trailer;
    py::dict d;
    d["present"] = py::bool_(overlay.present);
    // An absent overlay yields the same keys with zeros and an empty checksum. Generation 0
    // therefore means no overlay, which is why the appender refuses it.
    d["generation"] = py::int_(overlay.present ? t.generation : 0);
    d["overlay_offset"] = py::int_(overlay.present ? t.overlay_offset : 0);
    d["overlay_size"] = py::int_(overlay.present ? t.overlay_size : 0);
    d["base_size"] = py::int_(overlay.present ? t.base_size : 0);
    d["checksum"] = overlay.present ? py::bytes(reinterpret_cast<const char*>(t.checksum.data()), t.checksum.size())
                                    : py::bytes();
    return d;
}

void append_footer_overlay_file(const std::string& path, const py::dict& overlay, std::uint64_t generation) {
    if (generation == 0) fail("ORVA footer overlay generation must be non-zero");
    // A private copy: the count written is the count of entries written.
    const py::dict entries = py::reinterpret_steal<py::dict>(checked(PyDict_Copy(overlay.ptr())));
    std::string body;
    // Written in the order overlay_from_body reads: magic, count, entries.
    append_u32(body, footer_overlay_magic);
    append_u64(body, py::len(entries));
    write_metadata_entries(body, entries);

    unique_fd file(open_path(path, O_RDWR));
    if (!file) fail(printable_path(path) + ": failed to open ORVA file for footer overlay");
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) fail(printable_path(path) + ": failed to seek ORVA file");
    const auto size = static_cast<std::uint64_t>(end);
    byte_source whole(file.get(), size, path, std::string(orva_metadata_context));
    const py::dict parsed = parse_container(whole);

    footer_trailer trailer;
    trailer.generation = generation;
    trailer.overlay_offset = size;
    trailer.overlay_size = body.size();
    // The parse cuts its source to the base before reporting payload_end, so overlays do not
    // stack. With a 4096-byte base and 300 bytes of earlier overlay, the new one starts at 4396
    // while base_size stays 4096.
    trailer.base_size = py::cast<std::uint64_t>(parsed["payload_end"]);
    trailer.checksum = sha256_buffer(body.data(), body.size());
    const std::string trailer_bytes = encode_footer_trailer(trailer);

    // The new overlay must pass what every later parse will ask of it (keys
    // that are UTF-8 and not structural, no duplicates, an expert bound that
    // converts and holds), or the file would never parse again.
    const footer_overlay_state next = overlay_from_body(trailer, body.data(), body.size(), path);
    // This parse expects a source already limited to the base. Its result is dropped; only a throw
    // matters.
    byte_source base(file.get(), trailer.base_size, path, std::string(orva_metadata_context));
    parse_container_with_overlay(base, next);

    {
        // Only native strings are used in this scope, and the lock is back before the dictionaries
        // above are destroyed.
        py::gil_scoped_release release;
        append_footer_overlay(file.get(), path, size, body, trailer_bytes);
    }
    if (!file.close()) fail(printable_path(path) + ": failed to close ORVA file after its footer overlay");
}

}  // namespace orvatensors::binding
