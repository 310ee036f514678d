#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "container/ordered_work.hpp"

using namespace orvatensors;

namespace {

// Pieces made at uneven speeds (later ones often first) are used in order,
// and never more than two per worker are made and not yet used (0 workers:
// each made and used in turn on the caller).
TEST(OrderedWork, UsesEveryPieceInOrderWithinTwoPerWorker) {
    for (const unsigned threads : {0u, 1u, 2u, 7u}) {
        std::atomic<std::size_t> outstanding{0};
        std::atomic<std::size_t> most{0};
        std::vector<std::size_t> used;
        make_in_parallel_use_in_order<std::size_t>(
            200, threads,
            [&](std::size_t i) {
                const std::size_t now = ++outstanding;
                for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300));
                return i;
            },
            [&](std::size_t i, std::size_t piece) {
                EXPECT_EQ(i, piece);
                used.push_back(piece);
                --outstanding;
            });
        ASSERT_EQ(used.size(), 200u);
        for (std::size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], i);
        EXPECT_LE(most.load(), 2u * std::max(threads, 1u)) << threads;
    }
}

// Of two failing pieces, the earlier one's failure is raised, after every
// piece before it was used, whichever failed first.
TEST(OrderedWork, RaisesTheFirstFailureInOrder) {
    for (const unsigned threads : {0u, 1u, 3u, 8u}) {
        std::vector<std::size_t> used;
        try {
            make_in_parallel_use_in_order<std::size_t>(
                100, threads,
                [&](std::size_t i) -> std::size_t {
                    if (i == 40) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        throw std::runtime_error("piece 40");
                    }
                    if (i == 41) throw std::runtime_error("piece 41");
                    return i;
                },
                [&](std::size_t, std::size_t piece) { used.push_back(piece); });
            FAIL() << "no failure raised";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "piece 40") << threads;
        }
        ASSERT_EQ(used.size(), 40u) << threads;
        for (std::size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], i);
    }
}

// A failure of the caller's own use stops the workers and joins them.
TEST(OrderedWork, AFailedUseStopsTheWorkers) {
    std::atomic<std::size_t> made{0};
    EXPECT_THROW(make_in_parallel_use_in_order<int>(
                     10000, 4,
                     [&](std::size_t) {
                         ++made;
                         return 0;
                     },
                     [&](std::size_t i, int) {
                         if (i == 5) throw std::runtime_error("write failed");
                     }),
                 std::runtime_error);
    EXPECT_LE(made.load(), 6u + 2u * 4u);
}

}  // namespace
