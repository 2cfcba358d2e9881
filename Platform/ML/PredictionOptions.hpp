#pragma once
// Options of one prediction.

#include <functional>
#include <map>
#include <string>

#include "Platform/ML/MultiArray.hpp"

namespace ml {

struct PredictionOptions {
    /// Output name -> caller array. Each named output is written into its array and the
    /// result returns that very array (same object) under the name. An array may also be
    /// one of the prediction's inputs: the output is written only after the program has
    /// finished reading its inputs. The shape must equal the output's; the element type
    /// is converted when it differs.
    std::map<std::string, MultiArray, std::less<>> outputBackings;
};

}  // namespace ml
