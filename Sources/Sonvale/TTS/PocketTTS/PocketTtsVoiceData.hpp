#pragma once
// A voice prompt that conditions PocketTTS synthesis on one voice.

#include <vector>

namespace sonvale {

/// One voice prompt: `promptLength` rows of embeddingDim conditioning values, row-major.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    int promptLength = 0;  ///< 125 for a predefined voice; 1...250 for a cloned one
};

}  // namespace sonvale
