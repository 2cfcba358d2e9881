#pragma once
// The detector's own configuration.

#include "Platform/ML/ComputeUnits.hpp"

namespace sonvale {

struct VadConfig {
    /// Speech probability at or above which a chunk counts as voice; also the speech
    /// threshold of segmentation and streaming when no negative threshold is configured.
    float defaultThreshold = 0.85f;
    /// Carried with the configuration; no operation of the detector consults it.
    bool debugMode = false;
    /// Processors the model is loaded for (recorded by the runtime; everything runs on the CPU).
    ml::ComputeUnits computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
};

}  // namespace sonvale
