#pragma once
// Options a model is loaded with.

#include "Platform/ML/ComputeUnits.hpp"

namespace ml {

struct ModelConfiguration {
    /// Processors the model may use; recorded on the loaded model.
    ComputeUnits computeUnits = ComputeUnits::all;
    /// Lets GPU execution accumulate in half precision; recorded only.
    bool allowLowPrecisionAccumulationOnGPU = false;

    friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
};

}  // namespace ml
