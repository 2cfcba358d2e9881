/*
 * Stands in for the real network with a registered program that computes its outputs from stream
 * frame ids. The constructor registers the program and writes a bundle naming it; a model loaded
 * from that bundle then enters Script::run on each prediction. There the inputs are read, a Call
 * is recorded and the three outputs are written. The settings and the recorded calls live in one
 * Script, shared by the PlantedModel and the program's callback and guarded by its mutex.
 */
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerPlantedModel.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/ML/PredictionContext.hpp"

namespace sortformertest {

namespace {
constexpr std::int64_t plantedSpeakers = sonvale::SortformerConfig::numSpeakers;
constexpr std::int64_t plantedDims = sonvale::SortformerConfig::preEncoderDims;
}  // namespace

struct PlantedModel::Script {
    // Written once in the constructor, before the program is registered, and only read afterwards.
    sonvale::SortformerConfig config;
    mutable std::mutex mutex;  // guards everything below
    std::function<float(std::int64_t, std::int64_t)> planted = [](std::int64_t, std::int64_t) { return 0.0f; };
    // Call indices start at 0, so -1 matches none of them.
    int failAt = -1;
    bool half = false;
    std::vector<Call> calls;

    // Looks up a cache or FIFO frame by the id held in its embedding. The caller must hold the
    // mutex. The finite check comes first because rounding a NaN to an integer has no defined
    // result.
    float probability(float id, std::int64_t speaker) const {
        // A frame that is not a number spreads through the network as a real one would.
        if (!std::isfinite(id)) return std::numeric_limits<float>::quiet_NaN();
        return planted(static_cast<std::int64_t>(std::lround(id)), speaker);
    }

    void run(ml::PredictionContext& context) {
        // Held for the whole prediction, so a setting can't change halfway. The planted function
        // runs under this lock and must not call back into the PlantedModel: the mutex is not
        // recursive.
        std::lock_guard lock(mutex);
        const auto& chunk = context.inputArray("chunk");
        const auto& spkcache = context.inputArray("spkcache");
        const auto& fifo = context.inputArray("fifo");
        Call call;
        call.chunkLength = context.inputArray("chunk_lengths").int32Value(0);
        call.spkcacheLength = context.inputArray("spkcache_lengths").int32Value(0);
        call.fifoLength = context.inputArray("fifo_lengths").int32Value(0);
        const float* chunkData = chunk.data<float>();
        // With 104 valid frames of 128 features the scan starts at value 13312; with a full chunk
        // it has nothing to check.
        for (std::int64_t i = call.chunkLength * config.melFeatures; i < chunk.count(); ++i) {
            if (chunkData[i] != 0.0f) call.zerosAfterChunk = false;
        }
        const float* fifoData = fifo.data<float>();
        const float* cacheData = spkcache.data<float>();
        // One value per frame is enough, since every dimension of a frame holds the same id.
        for (std::int64_t f = 0; f < call.fifoLength; ++f) call.fifoIds.push_back(fifoData[f * plantedDims]);

        const std::int64_t frames = call.chunkLength / config.subsamplingFactor;
        // Frames beyond the core and the look-ahead are left context. With a core of 6 and a
        // look-ahead of 7, 14 frames give 1 and 13 give 0; shorter chunks are clamped to 0.
        const std::int64_t left = std::max<std::int64_t>(0, frames - config.chunkLen - config.chunkRightContext);
        const std::int64_t coreStart =
            call.fifoLength > 0 ? std::lround(fifoData[(call.fifoLength - 1) * plantedDims]) + 1 : 0;
        // For a FIFO ending at id 5 the core starts at 6, and with one left-context frame the
        // chunk starts at 5. An empty FIFO with left context gives -1.
        call.firstFrame = coreStart - left;
        const int index = static_cast<int>(calls.size());
        // Recorded before the planted failure is thrown, so a failing call is listed too and the
        // next call gets a new index.
        calls.push_back(call);
        if (index == failAt) throw std::runtime_error("planted failure");

        // Rows follow the order cache, FIFO, chunk; the three loops below share one row counter to
        // keep it.
        const std::int64_t rows = call.spkcacheLength + call.fifoLength + frames;
        auto preds = context.outputArray("speaker_preds", {1, rows, plantedSpeakers}, ml::MultiArrayDataType::float32);
        float* p = preds.data<float>();
        std::int64_t row = 0;
        // Rows are found by id rather than by position, so they stay right after the cache has
        // been compressed or reordered. An all-zero row reads as frame 0.
        for (std::int64_t f = 0; f < call.spkcacheLength; ++f, ++row) {
            for (std::int64_t s = 0; s < plantedSpeakers; ++s) p[row * plantedSpeakers + s] = probability(cacheData[f * plantedDims], s);
        }
        for (std::int64_t f = 0; f < call.fifoLength; ++f, ++row) {
            for (std::int64_t s = 0; s < plantedSpeakers; ++s) p[row * plantedSpeakers + s] = probability(fifoData[f * plantedDims], s);
        }
        // Chunk rows ignore the mel values. A frame with a NaN in it affects predictions only once
        // its embedding comes back through the cache or FIFO.
        for (std::int64_t f = 0; f < frames; ++f, ++row) {
            for (std::int64_t s = 0; s < plantedSpeakers; ++s) p[row * plantedSpeakers + s] = planted(call.firstFrame + f, s);
        }

        const auto type = half ? ml::MultiArrayDataType::float16 : ml::MultiArrayDataType::float32;
        auto embeddings = context.outputArray("chunk_pre_encoder_embs_out", {1, frames, plantedDims}, type);
        for (std::int64_t f = 0; f < frames; ++f) {
            // The pre-encoder carries a mel value that is not a number into its frame.
            bool finiteFrame = true;
            // With 8 mel frames of 128 features per output frame, frame 2 covers values 2048 to
            // 3071.
            for (std::int64_t i = f * config.subsamplingFactor * config.melFeatures;
                 i < (f + 1) * config.subsamplingFactor * config.melFeatures; ++i) {
                if (!std::isfinite(chunkData[i])) finiteFrame = false;
            }
            const double id = finiteFrame ? static_cast<double>(call.firstFrame + f) : std::nan("");
            // setValue is used instead of a float pointer because the element type may be float16.
            for (std::int64_t d = 0; d < plantedDims; ++d) embeddings.setValue(f * plantedDims + d, id);
        }
        auto lengths = context.outputArray("chunk_pre_encoder_lengths_out", {1}, ml::MultiArrayDataType::int32);
        lengths.data<std::int32_t>()[0] = static_cast<std::int32_t>(frames);
    }
};

PlantedModel::PlantedModel(const std::filesystem::path& folder, const sonvale::SortformerConfig& config,
                           const std::string& bundleName)
    : script_(std::make_shared<Script>()) {
    script_->config = config;
    // The counter gives each instance its own program name, so several planted models can be
    // registered at once.
    static std::atomic<int> counter{0};
    const std::string name = "test.sortformer.planted." + std::to_string(counter++);
    // The callback captures this pointer instead of the PlantedModel, so it shares ownership of
    // the script.
    auto script = script_;
    program_ = std::make_unique<testsupport::ScopedProgram>(
        name, [script](ml::PredictionContext& context) { script->run(context); });
    using ml::FeatureDescription;
    const auto i32 = ml::MultiArrayDataType::int32;
    // The frame count of 1 in the outputs is nominal: run produces as many rows as the lengths
    // call for.
    auto description = ml::ModelDescription::make(
        {FeatureDescription::multiArray("chunk", {1, config.chunkMelFrames(), config.melFeatures}),
         FeatureDescription::multiArray("chunk_lengths", {1}, i32),
         FeatureDescription::multiArray("spkcache", {1, config.spkcacheLen, config.preEncoderDims}),
         FeatureDescription::multiArray("spkcache_lengths", {1}, i32),
         FeatureDescription::multiArray("fifo", {1, config.fifoLen, config.preEncoderDims}),
         FeatureDescription::multiArray("fifo_lengths", {1}, i32)},
        {FeatureDescription::multiArray("speaker_preds", {1, 1, plantedSpeakers}),
         FeatureDescription::multiArray("chunk_pre_encoder_embs_out", {1, 1, plantedDims}),
         FeatureDescription::multiArray("chunk_pre_encoder_lengths_out", {1}, i32)});
    bundle_ = testsupport::writeModelBundle(folder, bundleName, name, description);
}

void PlantedModel::plant(std::function<float(std::int64_t, std::int64_t)> planted) {
    std::lock_guard lock(script_->mutex);
    script_->planted = std::move(planted);
}

// The index counts from the first prediction after construction, not from this call.
void PlantedModel::failAtCall(int call) {
    std::lock_guard lock(script_->mutex);
    script_->failAt = call;
}

void PlantedModel::useHalfEmbeddings(bool half) {
    std::lock_guard lock(script_->mutex);
    script_->half = half;
}

// Returns a copy taken under the lock, so later predictions don't alter it.
std::vector<PlantedModel::Call> PlantedModel::calls() const {
    std::lock_guard lock(script_->mutex);
    return script_->calls;
}

ml::Model PlantedModel::load() const { return ml::Model::load(bundle_); }

// Lets a test build expected predictions from the same function the program uses. A count of 0
// gives an empty vector.
std::vector<float> PlantedModel::plantedRows(std::int64_t first, std::int64_t count) const {
    std::lock_guard lock(script_->mutex);
    std::vector<float> rows;
    for (std::int64_t f = first; f < first + count; ++f) {
        for (std::int64_t s = 0; s < plantedSpeakers; ++s) rows.push_back(script_->planted(f, s));
    }
    return rows;
}

}  // namespace sortformertest
