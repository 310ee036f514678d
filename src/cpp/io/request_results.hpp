#pragma once
// The results of a reader's requests, from the moment an identifier is handed
// out until its result is collected. An entry is made before the worker
// starts, so a worker posting its result never allocates, and a wait for an
// identifier without an entry fails at once instead of waiting for ever.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvatensors {

template <class Value>
class request_results {
public:
    // Before the request's worker starts; may throw std::bad_alloc.
    void expect(std::int32_t id) {
        std::lock_guard lock(mutex_);
        entries_.try_emplace(id);
    }

    // The worker of an expected request could not be started.
    void forget(std::int32_t id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

    // True from expect() until the result is collected.
    bool expected(std::int32_t id) {
        std::lock_guard lock(mutex_);
        return entries_.contains(id);
    }

    void post(std::int32_t id, Value value) noexcept {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end() || it->second.finished) return;
            it->second.value = value;
            it->second.finished = true;
        }
        posted_.notify_all();
    }

    // Waits until the request has posted its result, then collects it. An
    // identifier that was never expected, or whose result was collected
    // already (also by a concurrent caller), throws std::out_of_range.
    Value collect(std::int32_t id, const std::string& unknown_message) {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto it = entries_.find(id);
            if (it == entries_.end()) throw std::out_of_range(unknown_message);
            if (it->second.finished) {
                Value value = it->second.value;
                entries_.erase(it);
                return value;
            }
            posted_.wait(lock);
        }
    }

private:
    struct entry {
        bool finished = false;
        Value value{};
    };
    std::mutex mutex_;
    std::condition_variable posted_;
    std::map<std::int32_t, entry> entries_;
};

}  // namespace orvatensors
