#include "container/payload_encode.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "common/failure.hpp"
#include "container/file_io.hpp"
#include "container/payload_decode.hpp"
#include "container/writer.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {
namespace {

// Most chunks one tensor may have: chunk ids are 32-bit.
constexpr std::uint64_t max_chunks = 1ull << 32;

struct encode_settings {
    std::uint32_t codec;
    int level;
    double min_ratio;
};

// The logical bytes of a range of a job: a file's, read into a buffer of
// the encoder's own, or the caller's memory as it is.
struct logical_range {
    host_bytes owned;
    const std::uint8_t* bytes = nullptr;
    bool caller_memory = false;
};

logical_range read_logical(int source, const encode_job& job, std::uint64_t at, std::uint64_t n) {
    if (job.in_memory) return {host_bytes(), job.memory + at, true};
    logical_range range{read_file_range(source, job.src_offset + at, n, job.src_filename), nullptr, false};
    range.bytes = range.owned.data();
    return range;
}

// The bytes to store for n logical bytes: a ZSTD frame when compression was
// asked for and saves at least what min_ratio demands, else the bytes as
// they are. `frame` holds the frame while the caller needs it.
struct stored_form {
    const std::uint8_t* bytes;
    std::uint64_t size;
    std::uint32_t flags;
    std::uint32_t codec;
    bool caller_memory;
};

stored_form store(const logical_range& logical, std::uint64_t n, const encode_settings& settings, host_bytes& frame) {
    if (settings.codec != value_of(codec::none) && n > 0) {
        frame = host_bytes(ZSTD_compressBound(n), false);  // the frame is usually much smaller
        const std::size_t c = ZSTD_compress(frame.data(), frame.size(), logical.bytes, n, settings.level);
        if (ZSTD_isError(c)) fail(std::string("ORVA ZSTD payload compression failed: ") + ZSTD_getErrorName(c));
        if (c < n && static_cast<double>(c) / static_cast<double>(n) <= settings.min_ratio)
            return {frame.data(), c, value_of(tensor_flag::compressed), value_of(codec::zstd), false};
    }
    return {logical.bytes, n, 0, value_of(codec::none), logical.caller_memory};
}

// Writes the stored bytes and returns their checksum field. The encoder's own
// buffers are checksummed where they are; the caller's memory, which may
// change meanwhile, is checksummed block by block over the copy written.
checksum_field write_stored(int out, const std::string& path, const stored_form& stored, std::uint32_t checksum_type) {
    if (stored.caller_memory)
        return copy_payload(out, payload_origin{true, stored.bytes, -1, 0, path}, stored.size, checksum_type);
    const checksum_field field = make_checksum_field(checksum_type, stored.bytes, stored.size);
    write_all(out, stored.bytes, stored.size, path);
    return field;
}

// Chunks of job.chunk_size logical bytes, each read, stored and written on
// its own, so memory follows the chunk size and not the tensor.
encoded_tensor encode_chunked(int out, const std::string& path, int source, const encode_job& job,
                              const encode_settings& settings, std::uint64_t offset) {
    const std::uint64_t n = job.logical_nbytes;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(job.src_offset, n, &end))
        fail_labelled(job.src_filename, "failed to read ORVA tensor payload");
    encoded_tensor result{offset, 0, 0, 0, {}, {}};
    result.chunks.reserve(static_cast<std::size_t>((n + job.chunk_size - 1) / job.chunk_size));
    for (std::uint64_t at = 0; at < n; at += job.chunk_size) {
        const std::uint64_t size = std::min(job.chunk_size, n - at);
        const logical_range logical = read_logical(source, job, at, size);
        host_bytes frame;
        const stored_form stored = store(logical, size, settings, frame);
        chunk_record chunk{};
        chunk.chunk_id = static_cast<std::uint32_t>(result.chunks.size());
        chunk.logical_offset = at;
        chunk.logical_size = size;
        chunk.payload_offset = offset + result.stored_nbytes;
        chunk.stored_size = stored.size;
        chunk.codec = stored.codec;
        chunk.flags = stored.flags;
        chunk.checksum_type = job.chunk_checksum_type;
        chunk.checksum = write_stored(out, path, stored, job.chunk_checksum_type);
        result.stored_nbytes += stored.size;
        result.chunks.push_back(chunk);
    }
    return result;
}

}  // namespace

void check_encode_options(std::uint32_t requested_codec, double min_ratio) {
    if (requested_codec != value_of(codec::none) && requested_codec != value_of(codec::zstd) &&
        requested_codec != codec_any_zstd)
        fail("ORVA compression codec is unknown");
    if (!(min_ratio > 0.0 && min_ratio <= 1.0)) fail("ORVA compression min_ratio must be in (0, 1]");
}

void check_chunking(const encode_job& job) {
    if (job.chunk_size == 0) fail("ORVA tensor " + job.name + " chunk_size must be non-zero");
    if (job.logical_nbytes / job.chunk_size >= max_chunks)
        fail("ORVA tensor " + job.name + " would need more than 4294967296 chunks");
    if (job.chunk_checksum_type > value_of(checksum_kind::sha256))
        fail("ORVA tensor " + job.name + " uses unknown chunk_checksum_type");
}

std::vector<encoded_tensor> encode_file_tensors(const std::string& path, const std::vector<encode_job>& jobs,
                                                std::uint32_t requested_codec, int level, double min_ratio) {
    refuse_output_among_sources(path, jobs);
    unique_fd out(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) fail(printable_path(path) + ": failed to open encoded ORVA payload file");
    const encode_settings settings{requested_codec, level, min_ratio};
    source_files sources;
    std::vector<encoded_tensor> results;
    results.reserve(jobs.size());
    std::uint64_t offset = 0;
    for (const encode_job& job : jobs) {
        const int source = job.in_memory ? -1 : sources.get(job.src_filename);
        if (job.chunk_size != 0) {
            results.push_back(encode_chunked(out.get(), path, source, job, settings, offset));
            offset += results.back().stored_nbytes;
            continue;
        }
        const std::uint64_t n = job.logical_nbytes;
        const logical_range logical = read_logical(source, job, 0, n);
        host_bytes frame;
        const stored_form stored = store(logical, n, settings, frame);
        const checksum_field field = write_stored(out.get(), path, stored, job.checksum_type);
        results.push_back({offset, stored.size, stored.flags, stored.codec, field, {}});
        offset += stored.size;
    }
    return results;
}

}  // namespace orvatensors
