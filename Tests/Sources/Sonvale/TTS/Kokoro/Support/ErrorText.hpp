#pragma once
// The description of the exception a body throws, or "" when it returns.

#include <exception>
#include <functional>
#include <string>

namespace kokorotest {

inline std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace kokorotest
