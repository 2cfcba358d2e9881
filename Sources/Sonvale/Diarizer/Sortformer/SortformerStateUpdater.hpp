#pragma once
// Advances the streaming state after one inference: splits the chunk's predictions into the
// confirmed core and the tentative look-ahead, moves the core into the FIFO, moves the oldest
// FIFO frames into the speaker cache when the FIFO overflows, keeps a running mean of silent
// frames, and compresses an overgrown cache back to spkcacheLen frames by keeping the frames
// that best represent each speaker plus a few silence frames per speaker.
//
// Layout of one inference's predictions (numSpeakers per frame), with c and q the cache and
// FIFO lengths before the update and a, h, b the chunk's left context, core and right context:
// cache frames [0, c), FIFO frames [c, c + q), then the chunk's a + h + b frames.

#include <cstdint>
#include <span>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonvale/Diarizer/Sortformer/StreamingUpdateResult.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class SortformerStateUpdater {
public:
    /// Score added by the strong and the weak boost of compression, per unit of scaleFactor.
    static constexpr float boostUnit = 0.6931472f;  // ln 2
    /// A prediction must exceed this for a frame to represent its speaker in the cache.
    static constexpr float speakerActiveProbability = 0.5f;

    struct TopKIndices {
        std::vector<std::int64_t> indices;  // frame index per slot (0 where disabled)
        std::vector<bool> isDisabled;       // slot holds no real frame
    };

    explicit SortformerStateUpdater(const SortformerConfig& config);

    /// Updates `state` in place with one chunk (`chunk`: its embeddings, all context frames
    /// included; `preds`: the inference's predictions). Throws
    /// SortformerError.insufficientPredsLength / insufficientChunkLength when the arrays are
    /// too short; then nothing but the FIFO's predictions (refreshed first) has changed.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    /// 1 / (1 + e^-x) of every value.
    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of the update, exposed for their own tests.

    /// Folds the silent frames among `frameCount` leaving frames into the mean silence embedding.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    /// Shrinks a cache of more than spkcacheLen frames (with predictions) to exactly spkcacheLen.
    void compressSpkcache(SortformerStreamingState& state) const;
    /// Per frame and speaker: how well the frame represents that speaker alone.
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    /// Sets to -inf the scores of inactive frames, and of non-positive frames of a speaker
    /// who has at least `minPosScores` positive ones.
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                        std::int64_t frameCount, std::int64_t minPosScores) const;
    /// Adds scaleFactor × ln 2 to each speaker's k best finite scores (ties: earlier frame).
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                         float scaleFactor) const;
    /// The k best (frame, speaker) candidates as sorted slots (see compression for the order).
    TopKIndices getTopKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;

    const SortformerConfig& config() const { return config_; }

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonvale
