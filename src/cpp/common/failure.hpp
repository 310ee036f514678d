#pragma once
// Failures, labels and debug timing shared by every layer. Container,
// checksum and decoding code throws runtime errors whose text begins with the
// label; device and reader code prints a line and returns a failure value.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "module/settings.hpp"

namespace orvatensors {

using clock_type = std::chrono::steady_clock;

// A runtime error that keeps its whole text: names and paths from files and
// callers may hold NUL bytes, at which what() would end.
class failure : public std::runtime_error {
public:
    explicit failure(const std::string& text) : std::runtime_error(text), text_(text) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

[[noreturn]] inline void fail(const std::string& message) { throw failure(message); }

// Throws "<label>: <sentence>".
[[noreturn]] inline void fail_labelled(std::string_view label, std::string_view sentence) {
    std::string message;
    message.reserve(label.size() + 2 + sentence.size());
    message.append(label).append(": ").append(sentence);
    throw failure(message);
}

// Throws "<label>: tensor <name> <problem>".
[[noreturn]] inline void fail_tensor(std::string_view label, std::string_view tensor_name, std::string_view problem) {
    std::string sentence;
    sentence.reserve(8 + tensor_name.size() + problem.size());
    sentence.append("tensor ").append(tensor_name).append(" ").append(problem);
    fail_labelled(label, sentence);
}

// Whether "[DEBUG] " lines are printed now.
inline bool debugging() { return debug_log.load(std::memory_order_relaxed); }

}  // namespace orvatensors
