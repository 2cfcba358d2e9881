#pragma once
// Where a configured custom vocabulary reaches the batch recogniser's results. A booster
// (keyword spotting of the user's terms in the audio and rescoring of the transcript) is
// built by the custom-vocabulary component and installed into an AsrManager; while one is
// installed, every result of the transcription path passes through it. Without one (the
// application's case) results pass unchanged.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"

namespace sonvale {

class VocabularyBoosting {
public:
    virtual ~VocabularyBoosting() = default;

    /// The result with vocabulary terms found in the audio substituted into its text, made
    /// with ASRResult::withRescoring (detected and applied terms recorded), or the result
    /// unchanged when nothing was replaced. `audioSamples` are the 16 kHz samples the result
    /// was made from, without padding. Only results that carry token timings are passed in.
    /// An error thrown here does not fail the transcription: the manager logs it and keeps
    /// the result as it was.
    virtual ASRResult rescore(const ASRResult& result, std::span<const float> audioSamples) const = 0;

    /// One streaming window: its text with vocabulary terms substituted, or nothing when no
    /// replacement was made. `tokenTimings` count from the window's first sample, the time
    /// base of `windowSamples`. May throw like rescore. By default, rescore of a result
    /// holding the text and timings, its text when that changed.
    virtual std::optional<std::string> rescoreWindow(const std::string& text,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     std::span<const float> windowSamples) const;
};

}  // namespace sonvale
