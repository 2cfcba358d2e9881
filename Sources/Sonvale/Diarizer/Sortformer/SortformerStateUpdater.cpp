/*
 * Advances the streaming state after each inference: new chunk frames enter a FIFO, the oldest
 * FIFO frames move on to the speaker cache, and an overfull cache is compressed to the frames that
 * best represent each speaker. Embeddings and predictions travel in parallel, with D values and n
 * values per frame, so each step has to move the same frames in both. Frames leaving the FIFO also
 * feed a running mean of silence, which compression uses to fill slots that get no real frame.
 * Compression scores the frames, disables weak ones, boosts some and then picks the top entries,
 * in that order.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerIndexing.hpp"

namespace sonvale {

namespace {

// Minus infinity marks a score as disabled, and plus infinity marks the silence candidates that
// have to win a slot.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float positiveInfinity = std::numeric_limits<float>::infinity();

// `what` ends in a preposition so that the sentence reads on, as in "Not enough predictions for
// FIFO in streaming update: 60 > 48".
std::string notEnough(const char* what, std::int64_t required, std::size_t available) {
    return std::string("Not enough ") + what + " streaming update: " + std::to_string(required) + " > " +
           std::to_string(available);
}

// A budget product truncated toward zero; a product that is not finite (a caller's NaN or
// infinite rate) gives no budget rather than an undefined conversion.
std::int64_t truncatedBudget(float product) {
    if (!std::isfinite(product)) return 0;
    // The largest float below 2^63. The next float up is 2^63 itself, which no longer fits the
    // integer, so clamping there would leave the cast undefined.
    constexpr float limit = 9.2233715e18f;
    return static_cast<std::int64_t>(std::clamp(product, -limit, limit));
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

// Expects `preds` to cover the cache frames, the FIFO frames and then the chunk with both
// contexts, as they stood when the inference ran. The lengths c and q are therefore read before
// the state changes. The embeddings and lengths in the state are modified only after the size
// checks have passed.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    const std::int64_t c = state.spkcacheLength;
    const std::int64_t q = state.fifoLength;
    const std::int64_t a = leftContext;
    const std::int64_t b = rightContext;

    // 1. The FIFO frames' predictions of this inference replace the stored ones.
    if (q > 0) {
        // The FIFO's values start after the c cache frames, so c + q frames have to be present to
        // reach its end.
        const std::int64_t required = n * (c + q);
        if (static_cast<std::int64_t>(preds.size()) < required) {
            throw SortformerError::insufficientPredsLength(notEnough("predictions for FIFO in", required, preds.size()));
        }
        state.fifoPreds = std::vector<float>(preds.begin() + c * n, preds.begin() + (c + q) * n);
    }

    // 2. The core embeddings. Contexts that do not fit the chunk leave no core at all.
    const std::int64_t l = static_cast<std::int64_t>(chunk.size()) / D;
    // A chunk of 8 frames with one frame of context on each side has a core of 6. A core of zero
    // is allowed and adds nothing; contexts longer than the chunk make h negative.
    const std::int64_t h = l - a - b;
    if (a < 0 || b < 0 || h < 0) {
        const std::int64_t required = (std::max<std::int64_t>(a, 0) + std::max<std::int64_t>(b, 0)) * D;
        throw SortformerError::insufficientChunkLength(notEnough("chunk embeddings for", required, chunk.size()));
    }
    if (static_cast<std::int64_t>(chunk.size()) < (a + h) * D) {
        throw SortformerError::insufficientChunkLength(notEnough("chunk embeddings for", (a + h) * D, chunk.size()));
    }

    // 3. Confirmed (core) and tentative (right context) predictions.
    const std::int64_t confirmedStart = (c + q + a) * n;
    // With n = 4, c = 10, q = 5, a = 1, h = 6 and b = 2, the confirmed values are 64 to 87 and the
    // tentative ones 88 to 95. The left context is skipped.
    const std::int64_t confirmedEnd = confirmedStart + h * n;
    const std::int64_t tentativeEnd = confirmedEnd + b * n;
    const auto available = static_cast<std::int64_t>(preds.size());
    // The confirmed part is tested first inside, so the message names the earliest part that is
    // missing.
    if (available < tentativeEnd) {
        if (available < confirmedEnd) {
            throw SortformerError::insufficientPredsLength(
                notEnough("predictions for chunk in", confirmedEnd, preds.size()));
        }
        throw SortformerError::insufficientPredsLength(
            notEnough("predictions for tentative predictions in", tentativeEnd, preds.size()));
    }
    std::vector<float> confirmed(preds.begin() + confirmedStart, preds.begin() + confirmedEnd);
    std::vector<float> tentative(preds.begin() + confirmedEnd, preds.begin() + tentativeEnd);

    // 4. The core joins the FIFO.
    state.fifo.insert(state.fifo.end(), chunk.begin() + a * D, chunk.begin() + (a + h) * D);
    state.fifoLength = q + h;
    // For a FIFO that held frames, the stored predictions were refreshed above, so appending the
    // core keeps them in step with the embeddings. The core is copied because the same values are
    // also returned.
    if (state.fifoPreds) {
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    } else {
        state.fifoPreds = confirmed;
    }

    // 5. Overflow: the oldest frames move on into the speaker cache.
    const std::int64_t L = state.fifoLength;
    if (L > config_.fifoLen) {
        // At least the update period leaves, more if the excess is larger, but no more than the
        // FIFO holds. With 6 frames, a limit of 4 and a period of 3, m is 3 and 3 frames remain;
        // moving whole periods keeps the cache from changing on each call.
        const std::int64_t m = std::min(L, std::max(config_.spkcacheUpdatePeriod, L - config_.fifoLen));
        std::vector<float> leavingEmbs(state.fifo.begin(), state.fifo.begin() + m * D);
        auto& fifoPreds = *state.fifoPreds;
        const std::int64_t leavingPredCount = std::min<std::int64_t>(m * n, static_cast<std::int64_t>(fifoPreds.size()));
        std::vector<float> leavingPreds(fifoPreds.begin(), fifoPreds.begin() + leavingPredCount);

        // The profile is updated before compression, so silence among the leaving frames already
        // counts in the mean that may fill the new cache.
        updateSilenceProfile(state, leavingEmbs, leavingPreds, m);

        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + m * D);
        state.fifoLength -= m;
        fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + leavingPredCount);

        state.spkcache.insert(state.spkcache.end(), leavingEmbs.begin(), leavingEmbs.end());
        state.spkcacheLength += m;
        // Once the cache has its own predictions they are extended, not refreshed from later
        // inferences. Until then none are stored, as they are needed only for compression.
        if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), leavingPreds.begin(), leavingPreds.end());
        }

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The cache had no predictions of its own: this inference's cache frames give them.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + c * n);
                // `c` is the cache length from before the append, so c frames of this inference
                // plus the m leaving ones match the new spkcacheLength.
                cachePreds.insert(cachePreds.end(), leavingPreds.begin(), leavingPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }

    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), n);
}

// Maps logits to probabilities one by one: 0 gives 0.5. For a very negative input the exponential
// overflows to infinity and the result is 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    std::transform(values.begin(), values.end(), result.begin(),
                   [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return result;
}

// Folds silent frames into the mean one at a time, so no past embeddings need to be kept.
// Prediction values beyond the end of `preds` count as zero.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    auto& mean = state.meanSilenceEmbedding;
    for (std::int64_t f = 0; f < frameCount; ++f) {
        float sum = 0;
        for (std::int64_t s = 0; s < n; ++s) {
            const std::int64_t index = f * n + s;
            if (index < static_cast<std::int64_t>(preds.size())) sum += preds[toSize(index)];
        }
        // Written as a negated comparison so that a NaN sum skips the frame instead of entering
        // the mean.
        if (!(sum < config_.silenceThreshold)) continue;
        const auto k = static_cast<float>(state.silenceFrameCount);
        const std::int64_t dims = std::min<std::int64_t>(D, static_cast<std::int64_t>(mean.size()));
        for (std::int64_t j = 0; j < dims; ++j) {
            const std::int64_t index = f * D + j;
            if (index >= static_cast<std::int64_t>(embs.size())) break;
            // With k = 3, a mean of 2 and a new value of 6, the result is (2 * 3 + 6) / 4 = 3. The
            // count rises only after the whole vector is done, so each dimension uses the same k.
            mean[toSize(j)] = (mean[toSize(j)] * k + embs[toSize(index)]) / (k + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

// Rebuilds the cache with exactly C slots, filled with chosen frames or with the mean silence
// embedding. A frame chosen for two speakers takes two slots.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    // A capacity below zero holds nothing; a negative length would be indexed with later.
    const std::int64_t C = std::max<std::int64_t>(config_.spkcacheLen, 0);
    const std::int64_t S = config_.spkcacheSilFramesPerSpk;
    const std::int64_t T = state.spkcacheLength;
    const auto& cachePreds = *state.spkcachePreds;

    // 1. Each speaker's share of the slots that are not reserved for silence.
    const auto budget = static_cast<float>(C / n - S);
    // With C = 188, n = 4 and S = 3 the budget is 188 / 4 - 3 = 44, and a rate of 0.75 gives 33
    // frames. If the silence reserve exceeds a speaker's share, positive rates give no positive
    // count and the boosts below are skipped.
    const std::int64_t strongK = truncatedBudget(config_.strongBoostRate * budget);
    const std::int64_t weakK = truncatedBudget(config_.weakBoostRate * budget);
    const std::int64_t minPos = truncatedBudget(config_.minPosScoresRate * budget);

    // 2.-4. Scores, low ones disabled, the newest frames favoured a little.
    std::vector<float> scores = getLogPredScores(cachePreds, T);
    scores = disableLowScores(cachePreds, std::move(scores), T, minPos);
    // Frames from C onwards are those past the capacity, at the newest end: with C = 188 and T =
    // 194, the last 6.
    for (std::int64_t index = C * n; index < T * n && index < static_cast<std::int64_t>(scores.size()); ++index) {
        scores[toSize(index)] += config_.scoresBoostLatest;
    }

    // 5. Each speaker's best frames are favoured, so that every speaker keeps some.
    if (n > 0 && T > 0) {
        // The second pass ranks the already boosted scores. With a positive boostUnit and weakK no
        // smaller than strongK, the strongest frames receive both boosts, three units in all.
        if (strongK > 0) boostTopKScores(scores, T, std::min(T, strongK), 2.0f);
        if (weakK > 0) boostTopKScores(scores, T, std::min(T, weakK), 1.0f);
    }

    // 6. S silence candidates that every speaker takes before anything else.
    scores.insert(scores.end(), toSize(n * S), positiveInfinity);

    // 7.-9. The chosen frames, in slot order, become the new cache.
    const TopKIndices chosen = getTopKIndices(scores, T + S, C);
    // Zeros are the final predictions of silence slots, as no speaker is active there. New buffers
    // are needed because one old frame may be read for several slots; the old cache is replaced
    // only after the loop.
    std::vector<float> newCache(toSize(C * D), 0.0f);
    std::vector<float> newPreds(toSize(C * n), 0.0f);
    const auto& mean = state.meanSilenceEmbedding;
    for (std::int64_t j = 0; j < C; ++j) {
        float* embedding = newCache.data() + j * D;
        if (chosen.isDisabled[toSize(j)]) {
            std::copy_n(mean.begin(), std::min<std::int64_t>(D, static_cast<std::int64_t>(mean.size())), embedding);
            continue;
        }
        const std::int64_t f = chosen.indices[toSize(j)];
        std::copy_n(state.spkcache.begin() + f * D, D, embedding);
        std::copy_n(cachePreds.begin() + f * n, n, newPreds.begin() + j * n);
    }
    state.spkcache = std::move(newCache);
    state.spkcacheLength = C;
    state.spkcachePreds = std::move(newPreds);
}

// Scores how clearly a speaker is heard alone. The speaker's own log(1 - p) is subtracted and
// comes back in through the sum, leaving log(p) plus log(1 - p) of the other speakers plus
// boostUnit. With t below 0.1, a lone 0.9 scores about -0.11 + boostUnit, and a second speaker at
// 0.9 lowers that by about 2.30.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    const std::int64_t n = config_.numSpeakers;
    const float t = config_.predScoreThreshold;
    const std::int64_t count = std::min<std::int64_t>(frameCount * n, static_cast<std::int64_t>(preds.size()));
    std::vector<float> scores(toSize(count));
    std::vector<float> v(toSize(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const float p = preds[toSize(i)];
        const float u = std::log(std::max(p, t));
        // Capping p at 1 - t keeps the logarithm finite for a certain prediction, given a positive
        // t, just as the floor above does for p = 0.
        v[toSize(i)] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
        scores[toSize(i)] = u - v[toSize(i)] + boostUnit;
    }
    for (std::int64_t f = 0; f * n < count; ++f) {
        float sum = 0;
        // A NaN from one speaker spreads through this sum to the whole frame, which
        // disableLowScores then disables for each speaker.
        for (std::int64_t s = 0; s < n && f * n + s < count; ++s) sum += v[toSize(f * n + s)];
        for (std::int64_t s = 0; s < n && f * n + s < count; ++s) scores[toSize(f * n + s)] += sum;
    }
    return scores;
}

// Removes inactive speakers' entries, and also active entries scoring zero or less when the
// speaker has enough better ones. With minPosScores = 2, a speaker with two positive scores loses
// the weak entries, while one with a single positive score keeps them.
std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            std::int64_t frameCount,
                                                            std::int64_t minPosScores) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t count = std::min({frameCount * n, static_cast<std::int64_t>(preds.size()),
                                         static_cast<std::int64_t>(scores.size())});
    // Counted in a separate pass, because the second loop needs each speaker's final total from
    // its first frame on.
    std::vector<std::int64_t> positive(toSize(n), 0);
    for (std::int64_t i = 0; i < count; ++i) {
        if (preds[toSize(i)] > speakerActiveProbability && scores[toSize(i)] > 0) positive[toSize(i % n)] += 1;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        // A NaN prediction or score (a model's fault) says nothing about the speaker and
        // must not reach the ordering of the candidates.
        if (!(preds[toSize(i)] > speakerActiveProbability) || std::isnan(scores[toSize(i)])) {
            scores[toSize(i)] = negativeInfinity;
        } else if (scores[toSize(i)] <= 0 && positive[toSize(i % n)] >= minPosScores) {
            scores[toSize(i)] = negativeInfinity;
        }
    }
    return scores;
}

// Raises the k best enabled frames of each speaker separately, so a dominant speaker cannot use up
// another's boosts. A speaker with fewer enabled frames gets fewer.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    const std::int64_t n = config_.numSpeakers;
    if (k <= 0) return;
    const float amount = scaleFactor * boostUnit;
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < n; ++s) {
        frames.clear();
        for (std::int64_t f = 0; f < frameCount; ++f) {
            const std::int64_t index = f * n + s;
            if (index < static_cast<std::int64_t>(scores.size()) && scores[toSize(index)] != negativeInfinity) {
                frames.push_back(f);
            }
        }
        const auto chosen = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size())));
        // Highest score first; among equal scores the earlier frame wins.
        std::partial_sort(frames.begin(), frames.begin() + chosen, frames.end(), [&](std::int64_t x, std::int64_t y) {
            const float sx = scores[toSize(x * n + s)];
            const float sy = scores[toSize(y * n + s)];
            return sx > sy || (sx == sy && x < y);
        });
        for (std::ptrdiff_t i = 0; i < chosen; ++i) scores[toSize(frames[toSize(i)] * n + s)] += amount;
    }
}

// Picks k entries across speakers and frames and returns them as frame numbers, with a flag for
// slots that get silence. For k below 1 the result is empty.
SortformerStateUpdater::TopKIndices SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                           std::int64_t frameCount,
                                                                           std::int64_t k) const {
    TopKIndices result;
    if (k < 1) return result;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t F = frameCount;
    const std::int64_t candidates = std::min<std::int64_t>(F * n, static_cast<std::int64_t>(scores.size()));
    // A key is speaker * F + frame, while scores are stored frame by frame. With n = 4 and F = 10,
    // key 23 is frame 3 of speaker 2, at score index 3 * 4 + 2 = 14.
    auto value = [&](std::int64_t key) { return scores[toSize((key % F) * n + key / F)]; };

    // Keys enumerate speaker by speaker, frame by frame; among equal values the lower key wins.
    std::vector<std::int64_t> keys;
    keys.reserve(toSize(F * n));
    for (std::int64_t key = 0; key < F * n; ++key) {
        if ((key % F) * n + key / F < candidates) keys.push_back(key);
    }
    const auto retained = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(static_cast<std::int64_t>(keys.size()), k));
    std::partial_sort(keys.begin(), keys.begin() + retained, keys.end(), [&](std::int64_t x, std::int64_t y) {
        const float vx = value(x);
        const float vy = value(y);
        return vx > vy || (vx == vy && x < y);
    });

    // Slots without a candidate keep maxIndex, the mark for a disabled entry, so that number must
    // not be a real key.
    std::vector<std::int64_t> entries(toSize(k), config_.maxIndex);
    for (std::ptrdiff_t i = 0; i < retained; ++i) {
        const std::int64_t key = keys[toSize(i)];
        // A disabled score can still be retained when enabled ones run out, and its slot then
        // becomes silence.
        entries[toSize(i)] = value(key) == negativeInfinity ? config_.maxIndex : key;
    }
    // Sorting by key drops the score order and groups the slots by speaker, in time order within
    // each. Each speaker's silence candidates have the highest frame numbers and so follow that
    // speaker's real frames.
    std::sort(entries.begin(), entries.end());

    result.indices.resize(toSize(k));
    result.isDisabled.resize(toSize(k));
    // Compression passes T + S frames, which makes this T, the first appended silence frame. These
    // have no embedding in the cache and must be flagged instead of copied.
    const std::int64_t silenceStart = F - config_.spkcacheSilFramesPerSpk;
    for (std::int64_t i = 0; i < k; ++i) {
        const std::int64_t entry = entries[toSize(i)];
        bool disabled = entry == config_.maxIndex;
        std::int64_t frame = 0;
        if (!disabled) {
            frame = entry % F;
            if (frame >= silenceStart) disabled = true;
        }
        result.isDisabled[toSize(i)] = disabled;
        // Disabled slots get index 0 as a filler, so callers have to test the flag before using
        // the index.
        result.indices[toSize(i)] = disabled ? 0 : frame;
    }
    return result;
}

}  // namespace sonvale
