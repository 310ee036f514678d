/*
 * Keeps one mutex-guarded record per loaded library of call counts, injected failures, knobs, live
 * pointers and held symbols. A double calls enter at the start of an entry point, takes a non-zero
 * result as the status to fail with, then reads knobs or updates the live sets and logs the
 * outcome. Tests change the same record through the exported functions, so a setting made between
 * two calls applies from the next one. The record is built from the environment on first use.
 */
#include "double_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace doubles {

namespace {

struct failure {
    long long status = 0;
    unsigned long long from_call = 1;
};

struct state {
    std::mutex mutex;
    std::map<std::string, unsigned long long> calls;
    std::map<std::string, failure> failures;
    std::map<std::string, long long> knobs;
    std::map<std::string, std::set<const void*>> live;
    // Symbols whose calls block until released, and the wake-up of those calls.
    std::set<std::string> held;
    std::condition_variable released;
    int log_fd = -1;

    state() {
        const char* prefix = "ORVATENSORS_DOUBLE_";
        std::size_t prefix_length = std::strlen(prefix);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            if (text.compare(0, prefix_length, prefix) != 0) continue;
            std::size_t equals = text.find('=');
            if (equals == std::string::npos) continue;
            std::string name = text.substr(prefix_length, equals - prefix_length);
            std::string value = text.substr(equals + 1);
            if (name == "FAIL") {
                parse_failures(value);
            } else if (name == "LOG") {
                log_fd = open(value.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            } else {
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // ORVATENSORS_DOUBLE_READ_LIMIT=0x1000 ends up as knobs["read_limit"] = 4096. Base
                // 0 accepts decimal, 0x and leading-0 octal, and text that is no number becomes 0.
                knobs[name] = std::strtoll(value.c_str(), nullptr, 0);
            }
        }
    }

    // Splits at commas, then at the first '='. "cudaMalloc=2@3,cudaFree=1" gives cudaMalloc status
    // 2 from call 3 and cudaFree status 1 from call 1. Items without '=' are skipped, and a later
    // item for the same symbol replaces the earlier one.
    void parse_failures(const std::string& list) {
        std::size_t start = 0;
        while (start < list.size()) {
            std::size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(start, end - start);
            std::size_t equals = item.find('=');
            if (equals != std::string::npos) {
                failure f;
                const char* value = item.c_str() + equals + 1;
                char* rest = nullptr;
                f.status = std::strtoll(value, &rest, 0);
                if (rest != nullptr && *rest == '@') f.from_call = std::strtoull(rest + 1, nullptr, 0);
                failures[item.substr(0, equals)] = f;
            }
            start = end + 1;
        }
    }
};

state& shared() {
    static state instance;
    return instance;
}

}  // namespace

long long enter(const char* symbol) {
    state& s = shared();
    std::unique_lock lock(s.mutex);
    // Counted before it blocks, so a test sees that the call has arrived.
    unsigned long long n = ++s.calls[symbol];
    // The wait gives up the mutex while blocked, so counters stay readable and the release can get
    // in. The failure is looked up afterwards, so one injected during the hold applies, judged by
    // the n taken on arrival.
    s.released.wait(lock, [&] { return !s.held.contains(symbol); });
    auto it = s.failures.find(symbol);
    if (it == s.failures.end() || n < it->second.from_call) return 0;
    return it->second.status;
}

long long knob(const char* name, long long fallback) {
    state& s = shared();
    std::lock_guard lock(s.mutex);
    auto it = s.knobs.find(name);
    return it == s.knobs.end() ? fallback : it->second;
}

void log_call(const char* format, ...) {
    state& s = shared();
    // log_fd is set only while the state is constructed, so it is read here without the mutex.
    if (s.log_fd < 0) return;
    char line[512];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so it is capped; the newline overwrites the
    // terminating null, at index 510 at the latest.
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 2);
    line[length] = '\n';
    // One write per line: lines of concurrent callers do not interleave.
    if (write(s.log_fd, line, length + 1) < 0) return;
}

void add_live(const char* kind, const void* ptr) {
    state& s = shared();
    std::lock_guard lock(s.mutex);
    s.live[kind].insert(ptr);
}

bool remove_live(const char* kind, const void* ptr) {
    state& s = shared();
    std::lock_guard lock(s.mutex);
    // Of several removals of one pointer just one gets true, so a caller that frees on true does
    // not free twice.
    return s.live[kind].erase(ptr) == 1;
}

bool is_live(const char* kind, const void* ptr) {
    state& s = shared();
    std::lock_guard lock(s.mutex);
    return s.live[kind].count(ptr) == 1;
}

}  // namespace doubles

// Calls of symbol since load or the last reset.
DOUBLE_EXPORT unsigned long long orva_double_calls(const char* symbol) {
    auto& s = doubles::shared();
    std::lock_guard lock(s.mutex);
    auto it = s.calls.find(symbol);
    return it == s.calls.end() ? 0 : it->second;
}

// Zeroes every counter (failures counted "from the n-th call" restart too).
DOUBLE_EXPORT void orva_double_reset() {
    auto& s = doubles::shared();
    std::lock_guard lock(s.mutex);
    // Failures, knobs, live pointers and holds are kept.
    s.calls.clear();
}

// status 0 removes the failure.
DOUBLE_EXPORT void orva_double_fail(const char* symbol, long long status, unsigned long long from_call) {
    auto& s = doubles::shared();
    std::lock_guard lock(s.mutex);
    if (status == 0) {
        s.failures.erase(symbol);
    } else {
        s.failures[symbol] = {status, from_call == 0 ? 1 : from_call};
    }
}

// While held, calls of symbol block (after being counted) until released.
DOUBLE_EXPORT void orva_double_hold(const char* symbol, int held) {
    auto& s = doubles::shared();
    {
        std::lock_guard lock(s.mutex);
        if (held != 0) {
            s.held.insert(symbol);
        } else {
            s.held.erase(symbol);
        }
    }
    // All symbols share one condition variable, so every waiter is woken and rechecks its own
    // symbol; notify_one could pick a thread that is still held.
    s.released.notify_all();
}

DOUBLE_EXPORT void orva_double_set(const char* name, long long value) {
    auto& s = doubles::shared();
    std::lock_guard lock(s.mutex);
    s.knobs[name] = value;
}

DOUBLE_EXPORT unsigned long long orva_double_live(const char* kind) {
    auto& s = doubles::shared();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(kind);
    return it == s.live.end() ? 0 : it->second.size();
}
