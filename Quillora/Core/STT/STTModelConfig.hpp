#pragma once
// What the application hands an engine when it loads it. The Parakeet engine needs nothing
// from it: its models, version and compute units are fixed, so the value carries no fields.

namespace quillora {

struct STTModelConfig {
    static STTModelConfig defaultConfig() { return {}; }

    friend bool operator==(const STTModelConfig&, const STTModelConfig&) = default;
};

}  // namespace quillora
