#pragma once
// Clipboard entries written out in a test: a type and its bytes given as a string.

#include <string>

#include "Platform/Desktop/Clipboard.hpp"

namespace clipboardtest {

inline desktop::ClipboardEntry entry(const std::string& type, const std::string& data) {
    return desktop::ClipboardEntry{type, {data.begin(), data.end()}};
}

}  // namespace clipboardtest
