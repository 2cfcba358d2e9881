#pragma once
// Which processors a model may run on. Recorded and reported; everything runs on the CPU.

#include <optional>
#include <string_view>

namespace ml {

enum class ComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

/// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
const char* name(ComputeUnits units);
std::optional<ComputeUnits> computeUnitsFromRawValue(int rawValue);
std::optional<ComputeUnits> computeUnitsFromName(std::string_view name);

}  // namespace ml
