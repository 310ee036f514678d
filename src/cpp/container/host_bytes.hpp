#pragma once
// Host buffers of the decoders and encoders.
#include <cstddef>
#include <cstdint>

namespace orvatensors {

// An owned host byte buffer whose bytes start uninitialised. Large buffers
// are mapped on huge pages; with `will_fill` they are also faulted in up
// front, since faulting a fresh multi-GiB buffer page by page from inside the
// decompressor costs more than the decompression itself. Only a caller that
// knows every byte will be written passes it: a size taken from a hostile
// record must not commit memory the file cannot fill.
// Large mappings are kept for reuse when released (a few, within a bound:
// ORVATENSORS_HOST_CACHE_BYTES, 256 MiB unless set), since faulting fresh
// pages in costs more than most of what the decoders do with them; a reused
// buffer commits nothing new.
// With a `phase` (below 4096), a large buffer starts that many bytes past a
// page boundary, so that a read of file bytes at an offset of the same
// phase lands in it straight from storage.
// Throws std::bad_alloc when memory is short.
class host_bytes {
public:
    host_bytes() = default;
    host_bytes(std::size_t size, bool will_fill, std::size_t phase = 0);
    host_bytes(host_bytes&& other) noexcept;
    host_bytes& operator=(host_bytes&& other) noexcept;
    host_bytes(const host_bytes&) = delete;
    host_bytes& operator=(const host_bytes&) = delete;
    ~host_bytes();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void release() noexcept;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_bytes_ = 0;  // of the mapping behind data_; 0 for heap memory
    std::size_t phase_ = 0;         // data_ lies this far into the mapping
};

}  // namespace orvatensors
