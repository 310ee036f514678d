#pragma once
// Decoding every chunk of a chunked tensor to its place in the destination.
#include <cstdint>
#include <span>
#include <string_view>

#include "container/tensor_directory.hpp"

namespace orvatensors {

// Chunks in the order given, which validate_chunk_list must accept before any
// byte is read. Each chunk's stored bytes lie at header_length +
// payload_offset and its logical bytes go to dst_ptr + logical_offset. Host
// destinations are filled by up to decode_worker_count() threads; the result
// and, when chunks fail, the message are those of a decode one chunk after
// the other: the failure of the lowest failing chunk, with every chunk before
// it in place. Touches no Python object.
void decode_chunks(int fd, std::string_view label, std::string_view tensor_name, std::uint64_t header_length,
                   std::span<const chunk_record> chunks, std::uint64_t logical_nbytes, std::uint32_t shuffle_elem_size,
                   std::uint64_t dst_ptr, bool dst_is_gpu);

// The same with a given number of threads (1: on the calling thread alone).
void decode_chunks_with_workers(int fd, std::string_view label, std::string_view tensor_name,
                                std::uint64_t header_length, std::span<const chunk_record> chunks,
                                std::uint64_t logical_nbytes, std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr,
                                bool dst_is_gpu, unsigned workers);

// Threads worth using for these chunks: one per core this process may run
// on, no more than there are chunks, and one for small tensors.
unsigned decode_worker_count(std::size_t chunk_count, std::uint64_t logical_nbytes);

}  // namespace orvatensors
