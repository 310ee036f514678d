#pragma once
// Compressing tensors from their source files into one payload file whose
// stored payloads lie back to back.
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.hpp"

namespace orvatensors {

struct encode_job {
    std::string name;
    std::string logical_dtype;
    std::string storage_format;
    std::vector<std::uint64_t> shape;
    std::uint64_t logical_nbytes = 0;
    std::string src_filename;
    std::uint64_t src_offset = 0;
};

struct encoded_tensor {
    std::uint64_t payload_offset = 0;
    std::uint64_t stored_nbytes = 0;
    std::uint32_t tensor_flags = 0;
    std::uint32_t compression_codec = 0;
};

// The checks made before any description is read.
void check_encode_options(std::uint32_t requested_codec, double min_ratio);

// Writes the payload file and returns one result per job, in order.
std::vector<encoded_tensor> encode_file_tensors(const std::string& path, const std::vector<encode_job>& jobs,
                                                std::uint32_t requested_codec, int level, double min_ratio);

}  // namespace orvatensors
