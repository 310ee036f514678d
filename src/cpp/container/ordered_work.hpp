#pragma once
// Pieces of work made on worker threads and used on the calling thread in
// their own order: a writer's payloads, prepared in parallel, reach the file
// exactly as one thread would have written them.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvatensors {

// Most workers one call starts, whatever it is asked for.
constexpr unsigned max_workers = 1024;

// Calls make(i) for every i in [0, count) on `workers` threads of its own
// and use(i, piece) on the calling thread in index order. At most two pieces
// per worker are made and not yet used, the one in use included, so memory
// follows the workers and not the count. A failure of make(i) is raised by
// the caller when it reaches i, after using every piece before it, as one
// thread would have; nothing is made after a failure. With no worker (or a
// machine that gives no thread) every piece is made and used in turn on the
// calling thread.
template <class Piece, class Make, class Use>
void make_in_parallel_use_in_order(std::size_t count, unsigned workers, Make&& make, Use&& use) {
    workers = static_cast<unsigned>(std::min<std::size_t>({workers, count, max_workers}));
    const auto serially = [&](std::size_t from) {
        for (std::size_t i = from; i < count; ++i) use(i, make(i));
    };
    if (workers == 0 || count < 2) return serially(0);

    struct slot {
        std::optional<Piece> piece;
        std::exception_ptr failure;
        bool ready = false;
    };
    const std::size_t window = 2 * static_cast<std::size_t>(workers);
    std::vector<slot> slots(window);
    std::mutex mutex;
    std::condition_variable claimable;  // a worker may claim the next piece
    std::condition_variable readied;    // a piece the caller waits for is ready
    std::size_t claimed = 0;            // pieces handed to workers so far
    std::size_t used = 0;               // pieces the caller is done with
    bool stopping = false;

    const auto work = [&]() noexcept {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex);
                claimable.wait(lock, [&] { return stopping || claimed == count || claimed < used + window; });
                if (stopping || claimed == count) return;
                index = claimed++;
            }
            std::optional<Piece> piece;
            std::exception_ptr failure;
            try {
                piece.emplace(make(index));
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex);
            slot& s = slots[index % window];
            s.piece = std::move(piece);
            s.failure = failure;
            s.ready = true;
            if (failure) stopping = true;  // what follows a failure is never used
            readied.notify_one();
            if (failure) claimable.notify_all();
        }
    };

    // Joins every worker however the caller leaves, after telling them to stop.
    struct crew {
        std::vector<std::thread> threads;
        std::mutex& mutex;
        std::condition_variable& claimable;
        bool& stopping;
        ~crew() {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            claimable.notify_all();
            for (std::thread& t : threads) t.join();
        }
    } team{{}, mutex, claimable, stopping};
    team.threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        try {
            team.threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer workers; with none, the caller makes every piece itself
        }
    }
    if (team.threads.empty()) return serially(0);

    for (std::size_t index = 0; index < count; ++index) {
        std::optional<Piece> piece;
        {
            std::unique_lock lock(mutex);
            slot& s = slots[index % window];
            readied.wait(lock, [&] { return s.ready; });
            if (s.failure) std::rethrow_exception(s.failure);
            piece = std::move(s.piece);
            s = slot{};
        }
        if (!piece) throw std::logic_error("ordered work: a piece was ready without its bytes");
        use(index, std::move(*piece));
        piece.reset();
        {
            std::lock_guard lock(mutex);
            used = index + 1;
        }
        claimable.notify_one();
    }
}

}  // namespace orvatensors
