/*
 * Derives synthesis sizes from the input shapes a model declares, taking the last axis of
 * "input_ids" for the token length and of "ref_s" for the reference width. A missing or unusable
 * declaration gives the default for that size instead of an error.
 */
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelDescription.hpp"

#include <limits>

namespace sonvale {
namespace {

int lastDimension(const ml::Model& model, std::string_view input, int fallback) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(input);
    if (found == inputs.end() || !found->second.multiArrayConstraint) return fallback;
    const auto& shape = found->second.multiArrayConstraint->shape;
    // A one-dimensional declaration has no batch axis: it is not the layout the back end feeds.
    if (shape.size() < 2) return fallback;
    // The last axis holds the size: a shape of [1, 256] gives 256. Zero, negative and too large
    // values take the fallback, since the cast to int could not carry the large ones.
    const auto last = shape.back();
    if (last <= 0 || last > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(last);
}

}  // namespace

int KokoroModelDescription::inferTokenLength(const ml::Model& model) {
    return lastDimension(model, "input_ids", defaultTokenLength);
}

int KokoroModelDescription::refDim(const ml::Model& model) {
    return lastDimension(model, "ref_s", defaultReferenceDimension);
}

// Every variant other than fiveSecond is labelled "15s", so a further variant would need its own
// case here.
std::string_view KokoroModelDescription::label(ModelNames::TTS::Variant variant) {
    return variant == ModelNames::TTS::Variant::fiveSecond ? "5s" : "15s";
}

}  // namespace sonvale
