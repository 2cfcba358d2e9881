/*
 * Converts compute unit choices to and from their names and raw numbers. The name lookup walks the
 * raw values through name(), so both directions share one spelling.
 */
#include "Platform/ML/ComputeUnits.hpp"

namespace ml {

const char* name(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::optional<ComputeUnits> computeUnitsFromRawValue(int rawValue) {
    // The bounds mirror the enum's values: 3 gives cpuAndNeuralEngine, 4 gives nothing. A new
    // value needs this range and the loop below widened.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<ComputeUnits>(rawValue);
}

std::optional<ComputeUnits> computeUnitsFromName(std::string_view text) {
    for (int raw = 0; raw <= 3; ++raw) {
        auto units = static_cast<ComputeUnits>(raw);
        if (text == name(units)) return units;
    }
    return std::nullopt;
}

}  // namespace ml
