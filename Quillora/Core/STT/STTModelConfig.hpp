#pragma once
// What the application hands an engine when it loads it. The Parakeet engine's models,
// version and compute units are fixed; the value carries only where progress goes.

#include <functional>

namespace quillora {

struct STTModelConfig {
    /// Receives how far the load is, 0 to 1, and whether models are still being downloaded
    /// (else loaded); called on the loading thread, possibly often. Empty: not reported.
    std::function<void(double fraction, bool downloading)> progressHandler;

    static STTModelConfig defaultConfig() { return {}; }

    /// Configurations are equal whatever their progress handlers.
    friend bool operator==(const STTModelConfig&, const STTModelConfig&) { return true; }
};

}  // namespace quillora
