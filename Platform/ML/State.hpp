#pragma once
// The mutable state of a stateful model (a key-value cache, recurrent buffers): one
// zero-filled array per state buffer of the description. Made by Model::makeState and
// passed to each prediction that continues it. A handle: copies share the buffers.
// One state must not be used by two predictions at the same time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace ml {

class State {
public:
    /// The buffer under this name, or nothing.
    std::optional<MultiArray> multiArray(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    friend class Model;
    friend struct StateAccess;
    struct Impl;
    explicit State(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace ml
