/*
 * Tests the pieces of the read path, from bounds checks and result bookkeeping up to whole readers
 * working on a real file. The reader tests fill a file with known bytes, read it piece by piece
 * into host memory at matching offsets, and compare the whole buffer with the file. They submit
 * from several threads at once, or destroy the readers without waiting, to show that no piece is
 * lost or misplaced.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/device_buffer.hpp"
#include "io/file_handle.hpp"
#include "io/gds_file_reader.hpp"
#include "io/nogds_file_reader.hpp"
#include "io/request_results.hpp"

namespace orvatensors {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// A temporary file of pseudo-random bytes, removed at the end of the test.
class data_file {
public:
    explicit data_file(std::size_t size) : bytes_(size) {
        std::uint32_t x = 2463534242u;
        for (auto& b : bytes_) {
            // A xorshift step, which needs a non-zero state because zero would only ever produce
            // zero. The fixed start gives the same content on each run.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        char name[] = "/tmp/orvatensors-io-XXXXXX";
        fd_ = mkstemp(name);
        // mkstemp replaces the X characters in place, so the name must be a writable array and the
        // path can be taken only after the call.
        path_ = name;
        // A short write also aborts, since the readers are later compared against all of bytes_.
        if (fd_ < 0 || write(fd_, bytes_.data(), size) != static_cast<ssize_t>(size)) std::abort();
    }
    ~data_file() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    int fd_;
    std::string path_;
};

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(DeviceBuffer, AddressAtChecksBoundsWithoutWrapAround) {
    gds_device_buffer buffer(0x1000, 100, false);
    // An empty range exactly at the end is in bounds; one byte more, as in the cases below, is
    // not.
    EXPECT_EQ(buffer.address_at(100, 0), 0x1000u + 100);
    EXPECT_EQ(buffer.address_at(0, 100), 0x1000u);
    // The last two pairs catch a check that simply adds. 50 plus max_u64 - 10 wraps to 39 and
    // max_u64 plus 2 wraps to 1, both below the size of 100.
    for (auto [offset, length] :
         {std::pair<std::uint64_t, std::uint64_t>{0, 101}, {101, 0}, {50, max_u64 - 10}, {max_u64, 2}}) {
        try {
            buffer.address_at(offset, length);
            ADD_FAILURE() << offset << " " << length;
        } catch (const std::out_of_range& e) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that leaves the address itself open.
            EXPECT_EQ(std::string(e.what()).rfind("out of bound access: 0x", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(gds_device_buffer(0, 0, false).address_at(0, 0), 0u);
}

TEST(RequestResults, EachResultIsCollectedOnce) {
    request_results<std::int64_t> results;
    EXPECT_THROW(results.collect(1, "unknown"), std::out_of_range);
    // An identifier has to be expected before it is collected; the line above shows the refusal
    // otherwise.
    results.expect(1);
    results.expect(2);
    std::thread worker([&] { results.post(1, 42); });
    // Two waiters for one identifier: one gets the value, the other is refused.
    std::atomic<int> refused = 0;
    std::atomic<std::int64_t> got = 0;
    std::vector<std::thread> waiters;
    waiters.reserve(2);
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            try {
                // Adding rather than assigning exposes a double delivery, which would make the
                // total 84 instead of 42.
                got += results.collect(1, "collected");
            } catch (const std::out_of_range&) {
                ++refused;
            }
        });
    worker.join();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(refused, 1);
    // Nothing was ever posted for 2, so forgetting must also work on a result that is still
    // pending.
    results.forget(2);
    EXPECT_FALSE(results.expected(2));
}

// Several callers share one reader, as Python threads do with the
// interpreter lock released; each request reads its own piece.
template <class ReadPiece>
void read_concurrently(const data_file& file, std::vector<std::uint8_t>& out, std::size_t piece, ReadPiece read) {
    std::atomic<int> failures = 0;
    std::vector<std::thread> callers;
    constexpr std::size_t caller_count = 4;
    callers.reserve(caller_count);
    for (std::size_t c = 0; c < caller_count; ++c)
        callers.emplace_back([&, c] {
            // Callers take every fourth piece, so their target ranges never overlap. With pieces
            // of 8192, caller 1 reads at 8192, 40960 and so on. A trailing partial piece would be
            // skipped, so the file size must be a multiple of the piece for the final comparison
            // to hold.
            for (std::size_t off = c * piece; off + piece <= file.bytes().size(); off += caller_count * piece)
                if (!read(off)) ++failures;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(out, file.bytes());
}

TEST(Readers, BufferedReaderServesConcurrentCallers) {
    data_file file(1 << 20);
    // The same reads run once with use_mmap off and once with it on, each time into a fresh zeroed
    // buffer, so bytes left from the first pass cannot hide a failure in the second.
    for (bool use_mmap : {false, true}) {
        std::vector<std::uint8_t> out(file.bytes().size());
        gds_device_buffer dst(address_of(out.data()), out.size(), false);
        nogds_file_reader reader(use_mmap, 16, 3, false, -1);
        read_concurrently(file, out, 8192, [&](std::size_t off) {
            auto offset = static_cast<std::int64_t>(off);
            std::int32_t id = reader.submit_read(file.fd(), dst, offset, 8192, off);
            // This reader answers with the destination address of the piece, whereas the direct
            // reader below answers with a byte count.
            return id > 0 && reader.wait_read(id) == address_of(out.data()) + off;
        });
    }
}

TEST(Readers, DirectReaderServesConcurrentCallers) {
    data_file file(1 << 20);
    std::vector<std::uint8_t> out(file.bytes().size());
    gds_device_buffer dst(address_of(out.data()), out.size(), false);
    gds_file_handle fh(file.path(), false, false);
    gds_file_reader reader(3, false, -1);
    read_concurrently(file, out, 8192, [&](std::size_t off) {
        std::int32_t id = reader.submit_read(fh, dst, off, 8192, off, file.bytes().size());
        return reader.wait_read(id) == 8192;
    });
}

TEST(Readers, DestructionJoinsWorkersWhoseResultsWereNeverCollected) {
    data_file file(1 << 16);
    // The buffers are declared outside the inner block so that they outlive the readers, whose
    // workers may still be writing while the readers are destroyed.
    std::vector<std::uint8_t> buffered_out(file.bytes().size()), direct_out(file.bytes().size());
    gds_device_buffer buffered_dst(address_of(buffered_out.data()), buffered_out.size(), false);
    gds_device_buffer direct_dst(address_of(direct_out.data()), direct_out.size(), false);
    {
        nogds_file_reader buffered(true, 4, 2, false, -1);
        gds_file_reader direct(2, false, -1);
        gds_file_handle fh(file.path(), false, false);
        for (std::uint64_t off = 0; off < file.bytes().size(); off += 4096) {
            // The returned identifiers are dropped on purpose. Each reader gets 16 requests of
            // 4096 bytes, and nothing waits for them.
            buffered.submit_read(file.fd(), buffered_dst, static_cast<std::int64_t>(off), 4096, off);
            direct.submit_read(fh, direct_dst, off, 4096, off, file.bytes().size());
        }
    }
    // The readers are gone by now, so equality shows that destruction finished the queued reads
    // instead of discarding them.
    EXPECT_EQ(buffered_out, file.bytes());
    EXPECT_EQ(direct_out, file.bytes());
}

}  // namespace
}  // namespace orvatensors
