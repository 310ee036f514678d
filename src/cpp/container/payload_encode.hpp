#pragma once
// Compressing tensors from their source files into one payload file whose
// stored payloads lie back to back; a tensor may be split into chunks that
// are compressed (and decoded) independently.
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "container/tensor_directory.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

struct encode_job {
    std::string name;
    std::string logical_dtype;
    std::string storage_format;
    std::vector<std::uint64_t> shape;
    std::uint64_t logical_nbytes = 0;
    // The logical bytes: memory the caller holds for the call, or a range of
    // a source file.
    bool in_memory = false;
    const std::uint8_t* memory = nullptr;
    std::string src_filename;
    std::uint64_t src_offset = 0;
    // A checksum type to compute over the stored bytes (0: none).
    std::uint32_t checksum_type = 0;
    // Logical bytes per chunk; 0 keeps the tensor in one payload.
    std::uint64_t chunk_size = 0;
    std::uint32_t chunk_checksum_type = 0;
};

struct encoded_tensor {
    std::uint64_t payload_offset = 0;
    std::uint64_t stored_nbytes = 0;
    std::uint32_t tensor_flags = 0;
    std::uint32_t compression_codec = 0;
    checksum_field checksum{};
    // Of a chunked tensor, in logical order; payload offsets are offsets in
    // the payload file, tensor ids 0 (the writer gives the real one).
    std::vector<chunk_record> chunks;
};

// The checks made before any description is read.
void check_encode_options(std::uint32_t requested_codec, double min_ratio);

// The checks of one job's chunking, made while its description is read.
void check_chunking(const encode_job& job);

// Writes the payload file and returns one result per job, in order. Tensors,
// and the chunks of chunked tensors, are read, compressed and checksummed on
// up to `threads` workers and written in order: the file is the same
// whatever the count.
std::vector<encoded_tensor> encode_file_tensors(const std::string& path, const std::vector<encode_job>& jobs,
                                                std::uint32_t requested_codec, int level, double min_ratio,
                                                unsigned threads = 1);

}  // namespace orvatensors
