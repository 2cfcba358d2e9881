#pragma once
// What the Kokoro back end reads from a Kokoro model's own description: the fixed input token
// length and the width of the voice reference vector. The warm-up, the model cache and the
// chunk inference all size their inputs from these, so a model exported with other sizes
// still gets inputs it accepts.

#include <string_view>

#include "Platform/ML/Model.hpp"
#include "Sonvale/ModelNames.hpp"

namespace sonvale {

struct KokoroModelDescription {
    KokoroModelDescription() = delete;

    /// Token length assumed when the model does not declare one.
    static constexpr int defaultTokenLength = 124;
    /// Reference width assumed when the model does not declare one.
    static constexpr int defaultReferenceDimension = 256;

    /// The last dimension of the "input_ids" input when it is declared with at least two
    /// dimensions and is positive; otherwise defaultTokenLength.
    static int inferTokenLength(const ml::Model& model);
    /// The last dimension of the "ref_s" input when it is declared with at least two
    /// dimensions and is positive; otherwise defaultReferenceDimension.
    static int refDim(const ml::Model& model);

    /// The variant's name in log texts: "5s" or "15s".
    static std::string_view label(ModelNames::TTS::Variant variant);
};

}  // namespace sonvale
