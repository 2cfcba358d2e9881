#pragma once
// The inside of a State, shared by Model and PredictionContext only.

#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/State.hpp"

namespace ml {

struct State::Impl {
    /// The model that made the state; a state serves that model only.
    const void* owner = nullptr;
    /// Buffers sorted by name.
    std::vector<std::pair<std::string, MultiArray>> buffers;
};

/// Reaches a state's inside (State keeps it private from everyone else).
struct StateAccess {
    static const State::Impl* impl(const State& state) { return state.impl_.get(); }
};

}  // namespace ml
