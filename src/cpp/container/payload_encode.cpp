#include "container/payload_encode.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/failure.hpp"
#include "container/file_io.hpp"
#include "container/ordered_work.hpp"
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

// One tensor, or one chunk of a chunked tensor: bytes [at, at + size) of
// job `job`. A chunked tensor of no bytes has one piece of size 0 and no chunk.
struct encode_piece {
    std::size_t job;
    std::uint64_t at;
    std::uint64_t size;
};

std::vector<encode_piece> pieces_of(const std::vector<encode_job>& jobs) {
    std::vector<encode_piece> pieces;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const encode_job& job = jobs[j];
        if (job.chunk_size == 0 || job.logical_nbytes == 0) {
            pieces.push_back({j, 0, job.logical_nbytes});
            continue;
        }
        for (std::uint64_t at = 0; at < job.logical_nbytes; at += job.chunk_size)
            pieces.push_back({j, at, std::min(job.chunk_size, job.logical_nbytes - at)});
    }
    return pieces;
}

// A piece read, stored and checksummed, ready to be written. The caller's
// memory is written as it is only when no checksum is asked for; with one,
// the checksum is taken over a copy, and the copy is written, so memory that
// changes meanwhile cannot make the field disagree with the file.
struct encoded_piece {
    logical_range logical;
    host_bytes frame;
    host_bytes copy;
    stored_form stored{};
    checksum_field field{};
};

encoded_piece encode_piece_of(const encode_job& job, const encode_piece& piece, int source,
                              const encode_settings& settings) {
    if (job.chunk_size != 0 && piece.at == 0) {
        std::uint64_t end = 0;
        if (__builtin_add_overflow(job.src_offset, job.logical_nbytes, &end))
            fail_labelled(job.src_filename, "failed to read ORVA tensor payload");
    }
    encoded_piece out;
    out.logical = read_logical(source, job, piece.at, piece.size);
    out.stored = store(out.logical, piece.size, settings, out.frame);
    if (out.stored.codec != value_of(codec::none)) out.logical = logical_range{};  // the frame is what stays
    const std::uint32_t checksum_type = job.chunk_size != 0 ? job.chunk_checksum_type : job.checksum_type;
    if (checksum_type == value_of(checksum_kind::none)) return out;
    if (out.stored.caller_memory) {
        out.copy = host_bytes(static_cast<std::size_t>(out.stored.size), true);
        if (out.stored.size != 0) std::memcpy(out.copy.data(), out.stored.bytes, out.stored.size);
        out.stored.bytes = out.copy.data();
        out.stored.caller_memory = false;
    }
    out.field = make_checksum_field(checksum_type, out.stored.bytes, out.stored.size);
    return out;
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
                                                std::uint32_t requested_codec, int level, double min_ratio,
                                                unsigned threads) {
    refuse_output_among_sources(path, jobs);
    unique_fd out(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) fail(printable_path(path) + ": failed to open encoded ORVA payload file");
    const encode_settings settings{requested_codec, level, min_ratio};
    const std::vector<encode_piece> pieces = pieces_of(jobs);
    shared_source_files sources;
    std::vector<encoded_tensor> results(jobs.size());
    std::uint64_t offset = 0;
    const auto make = [&](std::size_t index) {
        const encode_piece& piece = pieces[index];
        const encode_job& job = jobs[piece.job];
        const int source = job.in_memory ? -1 : sources.get(job.src_filename);
        return encode_piece_of(job, piece, source, settings);
    };
    const auto use = [&](std::size_t index, encoded_piece&& encoded) {
        const encode_piece& piece = pieces[index];
        const encode_job& job = jobs[piece.job];
        const stored_form& stored = encoded.stored;
        write_all(out.get(), stored.bytes, stored.size, path);
        encoded_tensor& result = results[piece.job];
        if (job.chunk_size == 0) {
            result = {offset, stored.size, stored.flags, stored.codec, encoded.field, {}};
        } else {
            if (piece.at == 0) {
                result.payload_offset = offset;
                result.chunks.reserve(
                    static_cast<std::size_t>((job.logical_nbytes + job.chunk_size - 1) / job.chunk_size));
            }
            if (piece.size != 0) {
                chunk_record chunk{};
                chunk.chunk_id = static_cast<std::uint32_t>(result.chunks.size());
                chunk.logical_offset = piece.at;
                chunk.logical_size = piece.size;
                chunk.payload_offset = offset;
                chunk.stored_size = stored.size;
                chunk.codec = stored.codec;
                chunk.flags = stored.flags;
                chunk.checksum_type = job.chunk_checksum_type;
                chunk.checksum = encoded.field;
                result.stored_nbytes += stored.size;
                result.chunks.push_back(chunk);
            }
        }
        offset += stored.size;
    };
    // The calling thread mostly waits for the workers: one worker a thread.
    make_in_parallel_use_in_order<encoded_piece>(pieces.size(), threads > 1 ? threads : 0, make, use);
    return results;
}

}  // namespace orvatensors
