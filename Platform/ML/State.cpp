/*
 * Looks up and lists a state's buffers by name, treating a state without an implementation as
 * having none.
 */
#include "Platform/ML/State.hpp"

#include "Platform/ML/StateImpl.hpp"

namespace ml {

std::optional<MultiArray> State::multiArray(std::string_view name) const {
    if (!impl_) return std::nullopt;
    for (const auto& [bufferName, buffer] : impl_->buffers) {
        if (bufferName == name) return buffer;
    }
    return std::nullopt;
}

std::vector<std::string> State::names() const {
    std::vector<std::string> names;
    if (!impl_) return names;
    // The list is sorted because Impl keeps its buffers that way.
    for (const auto& entry : impl_->buffers) names.push_back(entry.first);
    return names;
}

}  // namespace ml
