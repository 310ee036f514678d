#include "container/writer.hpp"
#include "common/failure.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ranges>
#include <stdexcept>

#include "common/huge_pages.hpp"
#include "container/file_io.hpp"
#include "container/ordered_work.hpp"
#include "container/tensor_directory.hpp"

namespace orvatensors {
namespace {

constexpr std::uint64_t copy_buffer_bytes = 16u << 20;

// Blocks of a checksummed copy, small enough that the checksum and the write
// find each one still in the cache the copy left it in.
constexpr std::uint64_t checked_block_bytes = 1u << 20;
constexpr std::uint64_t parallel_checked_block_bytes = 4u << 20;

}  // namespace

void append_compact_string(std::string& out, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) fail("ORVA compact string too large");
    append_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

void append_container_prologue(std::string& out, std::uint64_t tensor_count, std::uint64_t metadata_count) {
    append_u32(out, orva_magic);
    append_u32(out, orva_format_version);
    append_u64(out, tensor_count);
    append_u64(out, metadata_count);
}

std::uint32_t directory_flags_for(const tensor_description& tensor) {
    std::uint32_t flags = 0;
    if (tensor.storage_format != storage_raw_dense) flags |= DIRECTORY_STORAGE_FORMAT;
    if (tensor.stored_nbytes != tensor.logical_nbytes) flags |= DIRECTORY_STORED_NBYTES;
    if (tensor.tensor_flags != 0) flags |= DIRECTORY_TENSOR_FLAGS;
    if (tensor.compression_codec != 0) flags |= DIRECTORY_COMPRESSION_CODEC;
    if (tensor.shuffle_elem_size != 0) flags |= DIRECTORY_SHUFFLE_ELEM_SIZE;
    if (tensor.checksum_type != 0) flags |= DIRECTORY_CHECKSUM;
    return flags;
}

void append_tensor_record(std::string& out, const tensor_description& tensor) {
    const std::uint32_t flags = directory_flags_for(tensor);
    append_compact_string(out, tensor.name);
    append_u32(out, flags);
    append_u32(out, static_cast<std::uint32_t>(tensor.shape.size()));
    for (const std::uint64_t dim : std::views::reverse(tensor.shape)) append_u64(out, dim);
    append_compact_string(out, tensor.logical_dtype);
    append_u64(out, tensor.payload_offset);
    if (flags & DIRECTORY_STORAGE_FORMAT) append_compact_string(out, tensor.storage_format);
    if (flags & DIRECTORY_STORED_NBYTES) append_u64(out, tensor.stored_nbytes);
    if (flags & DIRECTORY_TENSOR_FLAGS) append_u32(out, tensor.tensor_flags);
    if (flags & DIRECTORY_COMPRESSION_CODEC) append_u32(out, tensor.compression_codec);
    if (flags & DIRECTORY_SHUFFLE_ELEM_SIZE) append_u32(out, tensor.shuffle_elem_size);
    if (flags & DIRECTORY_CHECKSUM) {
        append_u32(out, tensor.checksum_type);
        out.append(reinterpret_cast<const char*>(tensor.checksum.data()), tensor.checksum.size());
    }
}

std::uint64_t alignment_padding(std::uint64_t length, std::uint64_t alignment) {
    return (alignment - length % alignment) % alignment;
}

namespace {

// The kernel moves what it can; the count copied comes back, short of n when
// the rest must go through memory.
std::uint64_t sendfile_copy(int out, int src, std::uint64_t src_offset, std::uint64_t n) {
    std::uint64_t copied = 0;
    off_t position = static_cast<off_t>(src_offset);
    while (copied < n) {
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(n - copied, INT64_MAX));
        const ssize_t sent = ::sendfile(out, src, &position, ask);
        if (sent > 0) {
            copied += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent == 0) fail("source file ended during ORVA payload copy");
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
    }
    return copied;
}

std::uint64_t pipe_copy(int out, int src, std::uint64_t src_offset, std::uint64_t n, payload_pipe& pipe) {
    std::uint64_t copied = 0;
    loff_t position = static_cast<loff_t>(src_offset);
    while (copied < n) {
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(n - copied, pipe.capacity));
        const ssize_t got = ::splice(src, &position, pipe.write_end.get(), nullptr, ask, SPLICE_F_MOVE);
        if (got == 0) fail("source file ended during ORVA payload copy");
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        for (auto left = static_cast<std::size_t>(got); left > 0;) {
            const ssize_t put = ::splice(pipe.read_end.get(), nullptr, out, nullptr, left, SPLICE_F_MOVE);
            if (put > 0) {
                left -= static_cast<std::size_t>(put);
                copied += static_cast<std::uint64_t>(put);
            } else if (put < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            } else {
                // Bytes stay behind in the pipe: it serves no further copy.
                pipe = payload_pipe{};
                return copied;
            }
        }
    }
    return copied;
}

void fill_block(const payload_origin& from, std::uint64_t at, std::uint8_t* block, std::uint64_t length) {
    if (from.in_memory) std::memcpy(block, from.memory + at, length);
    else read_exact_at(from.fd, from.offset + at, block, length, from.name);
}

// Bytes [copied, n) of `from` through one buffer of at most `block_limit`
// bytes, each block digested (when a digest is given) before it is written.
void copy_through_buffer(int out, const payload_origin& from, std::uint64_t copied, std::uint64_t n,
                         std::uint64_t block_limit, payload_digest* digest) {
    if (copied == n) return;
    const std::uint64_t block = std::min(n - copied, block_limit);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(block);
    while (copied < n) {
        const std::uint64_t length = std::min(n - copied, block);
        fill_block(from, copied, buffer.get(), length);
        if (digest != nullptr) digest->update(buffer.get(), length);
        write_all(out, buffer.get(), length, from.name);
        copied += length;
    }
}

}  // namespace

payload_pipe make_payload_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    payload_pipe pipe;
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
    // As large as an unprivileged process may make it; the default still works.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(payload_pipe_bytes));
    const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity <= 0) return {};
    pipe.capacity = static_cast<std::size_t>(capacity);
    return pipe;
}

checksum_field copy_payload(int out, const payload_origin& from, std::uint64_t n, std::uint32_t checksum_type,
                            payload_pipe* pipe) {
    if (checksum_type != value_of(checksum_kind::none)) {
        payload_digest digest(checksum_type);
        copy_through_buffer(out, from, 0, n, checked_block_bytes, &digest);
        return digest.field();
    }
    if (from.in_memory) {
        write_all(out, from.memory, n, from.name);
        return {};
    }
    const std::uint64_t copied = pipe != nullptr && *pipe ? pipe_copy(out, from.fd, from.offset, n, *pipe)
                                                          : sendfile_copy(out, from.fd, from.offset, n);
    // What cannot be spliced (some pseudo-files, some file systems) moves
    // through memory.
    copy_through_buffer(out, from, copied, n, copy_buffer_bytes, nullptr);
    return {};
}

namespace {

// Block buffers of one call, on huge pages and reused: the workers' copies
// fault them in once, not once per block.
class block_pool {
public:
    // Room for `kept` free buffers: as many as a call has blocks in flight.
    block_pool(std::uint64_t block, std::size_t kept) : block_(block) { free_.reserve(kept); }

    huge_page_buffer take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                huge_page_buffer bytes = std::move(free_.back());
                free_.pop_back();
                return bytes;
            }
        }
        return huge_page_buffer(static_cast<std::size_t>(block_));
    }

    // Keeps the buffer for the next block, within the room reserved (a
    // push that allocates could fail); beyond it, frees it.
    void give(huge_page_buffer bytes) noexcept {
        std::lock_guard lock(mutex_);
        if (free_.size() < free_.capacity()) free_.push_back(std::move(bytes));
    }

private:
    std::uint64_t block_;
    std::mutex mutex_;
    std::vector<huge_page_buffer> free_;
};

// A block of a checksummed payload, copied and digested on a worker; nothing
// for a payload the caller copies itself.
struct checked_block {
    block_pool* pool = nullptr;
    huge_page_buffer bytes;

    checked_block() = default;
    checked_block(checked_block&&) noexcept = default;
    checked_block& operator=(checked_block&& other) noexcept {
        if (this != &other) {
            give_back();
            pool = other.pool;
            bytes = std::move(other.bytes);
        }
        return *this;
    }
    checked_block(const checked_block&) = delete;
    checked_block& operator=(const checked_block&) = delete;
    ~checked_block() { give_back(); }

private:
    void give_back() noexcept {
        if (bytes.data() != nullptr) pool->give(std::move(bytes));
    }
};

// One payload, or one block of a checksummed one: bytes [at, at + size) of
// job `job`.
struct copy_piece {
    std::size_t job;
    std::uint64_t at;
    std::uint64_t size;
    bool checked;
    bool last;  // of its job
};

std::vector<copy_piece> pieces_of(std::span<const payload_copy_job> jobs, std::uint64_t block) {
    std::vector<copy_piece> pieces;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const payload_copy_job& job = jobs[j];
        const std::uint64_t n = job.stored_nbytes;
        if (job.computed_checksum == 0 || n == 0) {
            pieces.push_back({j, 0, n, job.computed_checksum != 0, true});
            continue;
        }
        for (std::uint64_t at = 0; at < n; at += block) {
            const std::uint64_t size = std::min(block, n - at);
            pieces.push_back({j, at, size, true, at + size == n});
        }
    }
    return pieces;
}

// The digests of the checksummed payloads, each fed its blocks in order by
// whichever workers copied them. A block that fails breaks its payload's
// chain, so that no worker waits for it: the later blocks are never used.
class digest_chains {
public:
    explicit digest_chains(std::span<const payload_copy_job> jobs) : chains_(jobs.size()) {}

    void feed(std::size_t job, std::uint32_t type, std::uint64_t at, const std::uint8_t* bytes, std::uint64_t n) {
        chain& c = chains_[job];
        {
            std::unique_lock lock(mutex_);
            moved(job).wait(lock, [&] { return c.broken || c.digested == at; });
            if (c.digested != at) throw std::runtime_error("ORVA payload digest abandoned");  // never used
        }
        if (at == 0) c.digest = payload_digest(type);
        c.digest.update(bytes, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            c.digested = at + n;
        }
        moved(job).notify_all();
    }

    void break_chain(std::size_t job) noexcept {
        {
            std::lock_guard lock(mutex_);
            chains_[job].broken = true;
        }
        moved(job).notify_all();
    }

    // Once every block of the job is fed.
    checksum_field field(std::size_t job) { return chains_[job].digest.field(); }

private:
    struct chain {
        payload_digest digest{value_of(checksum_kind::none)};  // of its type once the first block comes
        std::uint64_t digested = 0;
        bool broken = false;
    };
    // Workers wait on the variable of their payload's stripe, so that a
    // block digested wakes only workers of a few payloads (most often none).
    std::condition_variable& moved(std::size_t job) { return moved_[job % moved_.size()]; }

    std::vector<chain> chains_;
    std::mutex mutex_;
    std::array<std::condition_variable, 64> moved_;
};

}  // namespace

void write_container_file(const std::string& path, std::string& header, std::uint64_t padding,
                          std::span<const payload_copy_job> jobs, unsigned threads) {
    refuse_output_among_sources(path, jobs);
    unique_fd out(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) fail(printable_path(path) + ": failed to open ORVA file for writing");
    write_all(out.get(), header.data(), header.size(), path);
    if (padding != 0) {
        // Alignments are normally small; a huge one is written in pieces.
        const std::uint64_t block = std::min(padding, copy_buffer_bytes);
        auto zeros = std::make_unique<std::uint8_t[]>(block);
        for (std::uint64_t done = 0; done < padding;) {
            const std::uint64_t length = std::min(padding - done, block);
            write_all(out.get(), zeros.get(), length, path);
            done += length;
        }
    }
    // The calling thread writes all the while: it takes one of the threads.
    // Without a checksum to take there is nothing for workers to do.
    const bool checked = std::ranges::any_of(jobs,
                                             [](const payload_copy_job& job) { return job.computed_checksum != 0; });
    const unsigned workers = checked && threads > 1 ? std::min(threads, max_workers + 1) - 1 : 0;
    // Larger blocks for several workers: fewer hand-overs between threads.
    const std::uint64_t block = workers != 0 ? parallel_checked_block_bytes : checked_block_bytes;
    const std::vector<copy_piece> pieces = pieces_of(jobs, block);
    block_pool pool(block, 2 * std::size_t{std::max(workers, 1u)});
    digest_chains digests(jobs);
    shared_source_files sources;
    const auto origin = [&](const payload_copy_job& job) -> payload_origin {
        if (job.in_memory) return {true, job.memory, -1, 0, path};
        return {false, nullptr, sources.get(job.src_filename), job.src_offset, job.src_filename};
    };
    const auto make = [&](std::size_t index) {
        const copy_piece& piece = pieces[index];
        checked_block copy;
        if (!piece.checked) return copy;
        const payload_copy_job& job = jobs[piece.job];
        try {
            const payload_origin from = origin(job);
            if (piece.size != 0) {
                copy.pool = &pool;
                copy.bytes = pool.take();
                fill_block(from, piece.at, copy.bytes.data(), piece.size);
            }
            digests.feed(piece.job, job.computed_checksum, piece.at, copy.bytes.data(), piece.size);
        } catch (...) {
            digests.break_chain(piece.job);
            throw;
        }
        return copy;
    };
    payload_pipe pipe;
    bool pipe_tried = false;
    bool computed = false;
    const auto use = [&](std::size_t index, checked_block&& copy) {
        const copy_piece& piece = pieces[index];
        const payload_copy_job& job = jobs[piece.job];
        if (piece.checked) {
            write_all(out.get(), copy.bytes.data(), piece.size, job.in_memory ? path : job.src_filename);
            if (piece.last) {
                const checksum_field field = digests.field(piece.job);
                std::memcpy(header.data() + job.checksum_at, field.data(), field.size());
                computed = true;
            }
            return;
        }
        const payload_origin from = origin(job);
        if (job.stored_nbytes == 0) return;
        const bool spliced = !job.in_memory && job.stored_nbytes >= payload_pipe_bytes;
        if (spliced && !pipe_tried) {
            pipe = make_payload_pipe();
            pipe_tried = true;
        }
        copy_payload(out.get(), from, job.stored_nbytes, 0, spliced ? &pipe : nullptr);
    };
    make_in_parallel_use_in_order<checked_block>(pieces.size(), workers, make, use);
    sources.close_all();
    if (computed) {
        // The header went out with empty fields where checksums were still to
        // be taken; now it holds them.
        if (::lseek(out.get(), 0, SEEK_SET) != 0) fail(path + ": failed to write DIDIRE file");
        write_all(out.get(), header.data(), header.size(), path);
    }
    // A deferred write error can surface only here.
    if (!out.close()) fail(path + ": failed to close ORVA file after writing");
}

}  // namespace orvatensors
