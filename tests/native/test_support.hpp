#pragma once
#include <stdexcept>
#include <string>

// The message of the runtime error that `call` throws, or "<no error>".
inline std::string message_of(auto&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}
