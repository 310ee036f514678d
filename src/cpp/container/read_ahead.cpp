/*
 * Decodes a ZSTD payload while its stored bytes are still being read, with three threads at work.
 * A reader fills and digests a ring of blocks, the calling thread takes them in order through
 * next() and decompresses them, and a third thread populates output pages ahead of the write
 * position. Each pair shares counters under one mutex and one condition variable. The checksum
 * verdict comes last, after next() has returned an empty piece, so the output stays provisional
 * until then.
 */
#include "container/read_ahead.hpp"

#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include "common/positioned_io.hpp"

namespace orvatensors {
namespace {

// Small enough that decompression starts soon, large enough that the threads
// wake each other seldom.
constexpr std::uint64_t ring_block_bytes = 4u << 20;
// With 4 MiB blocks the ring holds at most 16 MiB of stored bytes, counting the block the decoder
// is working on.
constexpr std::size_t ring_blocks = 4;
// How far the output is faulted in ahead of the decompressor, and in what
// steps: memory committed stays within this of what the frame produced.
constexpr std::uint64_t fault_lead_bytes = 64u << 20;
// The lock is free during a step, so stopping waits for at most one step to finish.
constexpr std::uint64_t fault_step_bytes = 4u << 20;

struct zstd_dctx_free {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// Faults the output in on a thread of its own, a little ahead of where the
// decompressor writes, so that zeroing fresh pages costs the decoding thread
// nothing.
class output_fault_ahead {
public:
    explicit output_fault_ahead(host_bytes& out) : out_(out), worker_([this] { run(); }) {}
    ~output_fault_ahead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    output_fault_ahead(const output_fault_ahead&) = delete;
    output_fault_ahead& operator=(const output_fault_ahead&) = delete;

    // Takes the total output position, not the bytes added since the last call.
    void written_up_to(std::uint64_t position) {
        {
            std::lock_guard lock(mutex_);
            written_ = position;
        }
        changed_.notify_all();
    }

private:
    // With nothing written and a 100 MiB output, this populates 64 MiB in sixteen steps and then
    // waits; once 10 MiB are written the target moves to 74 MiB.
    void run() noexcept {
        std::uint64_t faulted = 0;
        std::unique_lock lock(mutex_);
        while (!stopping_ && faulted < out_.size()) {
            const std::uint64_t target = std::min<std::uint64_t>(out_.size(), written_ + fault_lead_bytes);
            if (faulted >= target) {
                changed_.wait(lock);
                continue;
            }
            lock.unlock();
            const std::uint64_t n = std::min(target - faulted, fault_step_bytes);
#ifdef MADV_POPULATE_WRITE
            ::madvise(out_.data() + faulted, n, MADV_POPULATE_WRITE);  // best effort
#endif
            // Advances even if the populate call failed or was not compiled in; such pages are
            // simply faulted in by the decoder's own writes.
            faulted += n;
            lock.lock();
        }
    }

    host_bytes& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    // Declared last, so the mutex, condition variable and counters exist before the thread starts
    // using them.
    std::thread worker_;
};

}  // namespace

stored_stream::stored_stream(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t checksum_type)
    : fd_(fd), offset_(offset), size_(size), digest_(checksum_type), filled_(ring_blocks, 0) {
    ring_.reserve(ring_blocks);
    for (std::size_t i = 0; i < ring_blocks; ++i) ring_.emplace_back(std::min(size_, ring_block_bytes), true);
    worker_ = std::thread([this] { run(); });
}

// A read in progress finishes before the join returns. The thread is no longer joinable if
// complete_and_matching() has already joined it.
stored_stream::~stored_stream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void stored_stream::run() noexcept {
    bool complete = true;
    for (std::uint64_t at = 0, block = 0; at < size_; ++block) {
        {
            std::unique_lock lock(mutex_);
            // With consumed_ at 0, blocks 0 to 3 may be filled; block 4 would reuse slot 0 and so
            // waits until block 0 has been given back.
            changed_.wait(lock, [&] { return stopping_ || block - consumed_ < ring_blocks; });
            if (stopping_) {
                complete = false;
                break;
            }
        }
        host_bytes& buffer = ring_[block % ring_blocks];
        const std::uint64_t n = std::min(size_ - at, ring_block_bytes);
        const positioned_read_result got = read_at_most(fd_, buffer.data(), n, offset_ + at);
        if (!digest_failure_) {
            try {
                digest_.update(buffer.data(), got.bytes);
            } catch (...) {
                // run() is noexcept, so an escaping exception would end the process. It is kept
                // instead, and makes the final verdict false.
                digest_failure_ = std::current_exception();
            }
        }
        {
            std::lock_guard lock(mutex_);
            filled_[block % ring_blocks] = got.bytes;
            // An empty read is not counted, so next() returns an empty span only at the end.
            if (got.bytes != 0) ++produced_;
        }
        changed_.notify_all();
        if (!got.complete(n)) {
            complete = false;
            break;
        }
        at += n;
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        complete_ = complete;
    }
    changed_.notify_all();
}

std::span<const std::uint8_t> stored_stream::next() {
    std::unique_lock lock(mutex_);
    // The previous piece is given back only now, which keeps its slot from being overwritten while
    // the caller uses it.
    if (handed_out_) {
        ++consumed_;
        handed_out_ = false;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return produced_ > consumed_ || ended_; });
    // Tests the counts and not ended_, so blocks still queued when reading ends are handed out
    // first.
    if (produced_ == consumed_) return {};
    handed_out_ = true;
    const std::size_t slot = consumed_ % ring_blocks;
    return {ring_[slot].data(), static_cast<std::size_t>(filled_[slot])};
}

bool stored_stream::complete_and_matching(const checksum_field& field) {
    // After the join the reader's results can be read without the lock. A second call would throw,
    // as the thread is no longer joinable.
    worker_.join();  // next() came back empty: the reading has ended
    if (!complete_ || digest_failure_) return false;
    return digest_.matches(field);
}

std::optional<host_bytes> decode_zstd_as_read(int fd, std::uint64_t offset, std::uint64_t stored_nbytes,
                                              std::uint64_t logical_nbytes, std::uint32_t checksum_type,
                                              const checksum_field& field) {
    try {
        stored_stream stored(fd, offset, stored_nbytes, checksum_type);
        std::span<const std::uint8_t> piece = stored.next();
        // The frame header has to lie in the first piece. A frame with no announced size yields a
        // sentinel value, which fails this comparison too.
        if (piece.empty() || ZSTD_getFrameContentSize(piece.data(), piece.size()) != logical_nbytes)
            return std::nullopt;
        std::unique_ptr<ZSTD_DCtx, zstd_dctx_free> dctx(ZSTD_createDCtx());
        if (!dctx) return std::nullopt;
        // Decoded straight into the output instead of through a window buffer.
        ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
        host_bytes out(logical_nbytes, false);
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        bool frame_ended = false;
        {
            // Scoped so that its thread, which holds a reference to out, is joined before out is
            // returned or destroyed.
            output_fault_ahead faults(out);
            while (!piece.empty()) {
                ZSTD_inBuffer input{piece.data(), piece.size(), 0};
                while (input.pos < input.size) {
                    if (frame_ended) return std::nullopt;  // bytes after the frame
                    const std::size_t input_before = input.pos;
                    const std::size_t output_before = output.pos;
                    const std::size_t left = ZSTD_decompressStream(dctx.get(), &output, &input);
                    if (ZSTD_isError(left)) return std::nullopt;
                    faults.written_up_to(output.pos);
                    // Zero means the frame is fully decoded and flushed; any other non-error value
                    // means more input or output is due.
                    frame_ended = left == 0;
                    // Output full and nothing moved: the frame is longer than announced.
                    if (!frame_ended && input.pos == input_before && output.pos == output_before) return std::nullopt;
                }
                piece = stored.next();
            }
        }
        if (!frame_ended || output.pos != out.size()) return std::nullopt;
        if (!stored.complete_and_matching(field)) return std::nullopt;
        return out;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace orvatensors
