#include "container/payload_encode.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <stdexcept>

#include "common/failure.hpp"
#include "container/file_io.hpp"
#include "container/payload_decode.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {
void check_encode_options(std::uint32_t requested_codec, double min_ratio) {
    if (requested_codec != value_of(codec::none) && requested_codec != value_of(codec::zstd) &&
        requested_codec != codec_any_zstd)
        fail("ORVA compression codec is unknown");
    if (!(min_ratio > 0.0 && min_ratio <= 1.0)) fail("ORVA compression min_ratio must be in (0, 1]");
}

std::vector<encoded_tensor> encode_file_tensors(const std::string& path, const std::vector<encode_job>& jobs,
                                                std::uint32_t requested_codec, int level, double min_ratio) {
    refuse_output_among_sources(path, jobs);
    unique_fd out(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) fail(printable_path(path) + ": failed to open encoded ORVA payload file");
    source_files sources;
    std::vector<encoded_tensor> results;
    results.reserve(jobs.size());
    std::uint64_t offset = 0;
    for (const encode_job& job : jobs) {
        const int source = sources.get(job.src_filename);
        const std::uint64_t n = job.logical_nbytes;
        host_bytes logical = read_file_range(source, job.src_offset, n, job.src_filename);

        encoded_tensor result{offset, n, 0, 0};
        const std::uint8_t* stored_bytes = logical.data();
        host_bytes frame;
        if (requested_codec != value_of(codec::none) && n > 0) {
            frame = host_bytes(ZSTD_compressBound(n), false);  // the frame is usually much smaller
            const std::size_t c = ZSTD_compress(frame.data(), frame.size(), logical.data(), n, level);
            if (ZSTD_isError(c)) fail(std::string("ORVA ZSTD payload compression failed: ") + ZSTD_getErrorName(c));
            if (c < n && static_cast<double>(c) / static_cast<double>(n) <= min_ratio) {
                stored_bytes = frame.data();
                result = {offset, c, value_of(tensor_flag::compressed), value_of(codec::zstd)};
            }
        }
        write_all(out.get(), stored_bytes, result.stored_nbytes, path);
        offset += result.stored_nbytes;
        results.push_back(result);
    }
    return results;
}

}  // namespace orvatensors
