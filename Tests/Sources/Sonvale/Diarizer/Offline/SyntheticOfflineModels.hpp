/*
 * Gives tests models with predictable answers and a record of what was asked of them. Each model
 * class creates a shared log, registers a program under a name and writes a bundle that refers to
 * the same name, so a model loaded from the bundle runs that program. The program's closure and
 * the object hold the same log, which lets a test read the calls after the code under test has
 * run. Descriptions and programs are set up separately, so a script can make a declared shape
 * differ from the answer.
 */
#pragma once
// Scripted stand-ins for the whole-file diarizer's four models: small registered programs
// behind real bundle folders, whose answers the tests choose and whose calls they record.
//
// - Segmentation: frame f of a window wins class round(audio[f * L / frames]) (clamped to
//   the classes), so a test plants speakers by writing class numbers into the audio.
// - FBANK: features [1, 2] = (sum of the window's samples, first sample).
// - Embedding: embedding[0] = sum of the weights, [1] = first FBANK feature, [2] = index of
//   the first weight above 0.001, the rest 0.
// - PLDA: rho[i][j] = 2 × embedding[i][j].

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace offlinetest {

/// The error the body threw, or nothing when it threw none of this type.
template <typename Body>
std::optional<sonvale::OfflineDiarizationError> offlineError(Body body) {
    // An exception of another type is not caught and reaches the caller. Whatever the body returns
    // is dropped.
    try {
        body();
    } catch (const sonvale::OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

/// Samples 1, 2, 3, ...: every sample holds its number counted from 1.
inline std::vector<float> ramp(std::int64_t count) {
    // Counting from 1 keeps zero free, so a zero in a recorded window can be told from a sample as
    // padding.
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = float(i + 1);
    return samples;
}

/// What a program saw: one entry per prediction.
struct CallLog {
    mutable std::mutex mutex;  // guards everything below: predictions may run on any thread
    std::vector<std::int64_t> batchSizes;
    std::vector<std::vector<float>> inputs;  // every window or row of every call, in order

    // Returns a copy made under the lock, so a test can go through it without holding the mutex.
    std::vector<std::int64_t> sizes() const {
        std::lock_guard lock(mutex);
        return batchSizes;
    }
    // Also a copy, which the caller may change: a test erases the warm-up's row from it without
    // touching the log.
    std::vector<std::vector<float>> rows() const {
        std::lock_guard lock(mutex);
        return inputs;
    }
    // One lock spans both lists, so the rows of calls on different threads do not mix. The lists
    // grow at different rates: a call with 32 windows adds one batch size and 32 rows, so an index
    // into one is not an index into the other.
    void record(std::int64_t batch, std::vector<std::vector<float>> rows) {
        std::lock_guard lock(mutex);
        batchSizes.push_back(batch);
        for (auto& row : rows) inputs.push_back(std::move(row));
    }
};

/// Splits an array's logical elements into `count` rows.
inline std::vector<std::vector<float>> splitRows(const ml::MultiArray& array, std::int64_t count) {
    auto values = array.toFloatVector();
    std::vector<std::vector<float>> rows;
    // The maximum keeps a count of 0 from dividing by zero, and the loop then returns no rows. An
    // array of shape [2, 1, 10] has 20 values and gives two rows of 10. Values left over by an
    // uneven division are dropped.
    const auto length = static_cast<std::int64_t>(values.size()) / std::max<std::int64_t>(count, 1);
    for (std::int64_t i = 0; i < count; ++i) {
        rows.emplace_back(values.begin() + i * length, values.begin() + (i + 1) * length);
    }
    return rows;
}

// The defaults describe a well-formed answer, so a test names just the fields it wants to bend.
struct SegmentationScript {
    std::int64_t frames = 5;
    std::int64_t classes = 7;
    int rank = 3;                          // 2: one [frames, classes] window whatever the batch
    std::string outputName = "segments";   // "log_probs", or another name
    ml::MultiArrayDataType outputType = ml::MultiArrayDataType::float32;
    float shift = 0;                       // added to every score of a frame (frame index × shift)
    // Against six scores of 0, a score of 8 gives the winner a softmax probability of about 0.998,
    // so thresholds such as 0.99 hold.
    float winningScore = 8;
};

/// Registers the segmentation program `name` and writes its bundle for windows of L samples.
class SegmentationModel {
public:
    // The members are initialized in their declared order, so the log exists before the program
    // captures it. The description declares three dimensions even for a script of rank 2, which
    // changes the shape of the answer alone. Batches from 1 to 32 are declared, and the window
    // length is fixed.
    SegmentationModel(const std::filesystem::path& folder, std::string name, std::int64_t windowLength,
                      SegmentationScript script = {})
        : log_(std::make_shared<CallLog>()),
          program_(name, makeProgram(log_, windowLength, script)),
          bundle_(testsupport::writeModelBundle(
              folder, "Segmentation.mlmodelc", name,
              ml::ModelDescription::make(
                  {ml::FeatureDescription::rangedMultiArray("audio", {{1, 32}, {1, 1}, {windowLength, windowLength}})},
                  {ml::FeatureDescription::multiArray(script.outputName, {1, script.frames, script.classes},
                                                      script.outputType)}))) {}

    // Loads from the bundle on each call, and all models loaded this way write to the one log.
    ml::Model load() const { return ml::Model::load(bundle_); }
    // A reference to the live log, so later predictions show up in it. The log's own getters take
    // the lock.
    const CallLog& log() const { return *log_; }

private:
    // The closure captures its arguments by value: the script as a copy, the log as a shared
    // pointer that keeps it alive as long as the program exists.
    static ml::ProgramFunction makeProgram(std::shared_ptr<CallLog> log, std::int64_t windowLength,
                                           SegmentationScript script) {
        return [log, windowLength, script](ml::PredictionContext& context) {
            const auto& audio = context.inputArray("audio");
            const std::int64_t batch = audio.shape()[0];
            auto windows = splitRows(audio, batch);
            // Recorded before the output is made, so the call is in the log even if making the
            // output fails.
            log->record(batch, windows);
            // With rank 2 just the first window is answered, though the whole batch has been
            // logged.
            const std::int64_t produced = script.rank == 2 ? 1 : batch;
            ml::Shape shape = script.rank == 2 ? ml::Shape{script.frames, script.classes}
                                               : ml::Shape{produced, script.frames, script.classes};
            auto output = context.outputArray(script.outputName, shape, script.outputType);
            for (std::int64_t w = 0; w < produced; ++w) {
                // With 0 frames this loop does not run, so the division by the frame count below
                // is never reached.
                for (std::int64_t f = 0; f < script.frames; ++f) {
                    // Frames are spread evenly over the window. With 10 samples and 5 frames they
                    // read samples 0, 2, 4, 6 and 8, so the odd samples have no effect on the
                    // answer. The index stays below the window length because f stays below the
                    // frame count.
                    const float sample = windows[w][static_cast<std::size_t>(f * windowLength / script.frames)];
                    // Clamping lets any audio be used: with 7 classes, ramp values above 6 all win
                    // class 6, and padding wins class 0.
                    const auto winner = std::clamp<std::int64_t>(std::lround(sample), 0, script.classes - 1);
                    for (std::int64_t c = 0; c < script.classes; ++c) {
                        // The shift is the same for all classes of a frame, so it moves the scores
                        // but not their differences. With a shift of 3.5, frame 2 gets 15 for the
                        // winner and 7 for the rest.
                        const float score = (c == winner ? script.winningScore : 0.0f) + script.shift * float(f);
                        // The flat index runs over classes first, then frames, then windows. With
                        // 5 frames and 7 classes, window 1, frame 2, class 3 is element (5 + 2) ×
                        // 7 + 3 = 52.
                        output.setValue((w * script.frames + f) * script.classes + c, score);
                    }
                }
            }
        };
    }

    // Must stay declared before the program, whose initializer copies this pointer into the
    // closure.
    std::shared_ptr<CallLog> log_;
    testsupport::ScopedProgram program_;
    std::filesystem::path bundle_;
};

/// The PLDA projection program: rho = 2 × embedding, rows of a batch of 1 to 32.
class PldaModel {
public:
    /// `failOnZeros` makes every prediction of an all-zero input throw (the warm-up's);
    /// `onCall` runs inside every prediction (a test may request a stop there).
    PldaModel(const std::filesystem::path& folder, std::string name, bool failOnZeros = false,
              std::function<void()> onCall = {}, ml::MultiArrayDataType outputType = ml::MultiArrayDataType::float32,
              std::int64_t rhoWidth = 128)
        : log_(std::make_shared<CallLog>()),
          program_(name,
                   [log = log_, failOnZeros, onCall, outputType, rhoWidth](ml::PredictionContext& context) {
                       const auto& input = context.inputArray("embedding");
                       const std::int64_t rows = input.shape()[0];
                       auto values = splitRows(input, rows);
                       // True when the whole batch is zero; a single non-zero value in any row
                       // makes it an ordinary call.
                       const bool zeros = std::all_of(values.begin(), values.end(), [](const auto& row) {
                           return std::all_of(row.begin(), row.end(), [](float v) { return v == 0; });
                       });
                       // Thrown before the call is recorded, so a refused prediction leaves no
                       // trace in the log.
                       if (failOnZeros && zeros) throw std::runtime_error("no zeros please");
                       log->record(rows, values);
                       // Runs after recording and before the output exists, so a callback that
                       // reads the log already finds the current call in it.
                       if (onCall) onCall();
                       // The actual width comes from the argument, while the description declares
                       // 128, so another width yields an answer that does not match its
                       // declaration.
                       auto rho = context.outputArray("rho", {rows, rhoWidth}, outputType);
                       for (std::int64_t i = 0; i < rows; ++i) {
                           for (std::int64_t j = 0; j < rhoWidth; ++j) {
                               // Reads one input value for each output column, so the width must
                               // not exceed the row length, which is declared as 256. At the
                               // default width the second half of each embedding is ignored.
                               rho.setValue(i * rhoWidth + j, 2.0 * values[i][static_cast<std::size_t>(j)]);
                           }
                       }
                   }),
          bundle_(testsupport::writeModelBundle(
              folder, "PldaRho.mlmodelc", name,
              ml::ModelDescription::make(
                  {ml::FeatureDescription::rangedMultiArray("embedding", {{1, 32}, {256, 256}})},
                  {ml::FeatureDescription::multiArray("rho", {1, 128}, outputType)}))) {}

    ml::Model load() const { return ml::Model::load(bundle_); }
    const CallLog& log() const { return *log_; }

private:
    // Comes first because the program's closure copies it during construction.
    std::shared_ptr<CallLog> log_;
    testsupport::ScopedProgram program_;
    std::filesystem::path bundle_;
};

/// FBANK and embedding programs with declared shapes a test may choose.
struct EmbeddingScript {
    // These two descriptions change just what the bundles declare. The programs flatten whatever
    // input they receive and do not check its shape.
    ml::FeatureDescription audioInput = ml::FeatureDescription::multiArray("audio", {1, 1, 10});
    ml::FeatureDescription weightsInput = ml::FeatureDescription::multiArray("weights", {1, 5});
    // The four flags leave an entry out of a description and do not alter the programs, which
    // still read and write the same names.
    bool fbankOutput = true;
    bool featuresInput = true;
    bool weightsInputPresent = true;
    bool embeddingOutput = true;
    ml::MultiArrayDataType embeddingType = ml::MultiArrayDataType::float32;
    // Used for both the declared and the actual output. It must be at least 3, because the program
    // writes elements 0 to 2.
    std::int64_t embeddingWidth = 256;
};

// Two programs that form a chain: the first one's "fbank_features" are an input of the second.
// That lets a test recognize in an embedding which audio it came from, since element 1 carries the
// sum of the samples.
class EmbeddingModels {
public:
    // The prefix keeps the program names of different instances apart. The two logs are separate,
    // so calls to each model can be counted alone.
    EmbeddingModels(const std::filesystem::path& folder, const std::string& prefix, EmbeddingScript script = {})
        : fbankLog_(std::make_shared<CallLog>()),
          embeddingLog_(std::make_shared<CallLog>()),
          fbankProgram_(prefix + ".fbank",
                        [log = fbankLog_](ml::PredictionContext& context) {
                            auto values = context.inputArray("audio").toFloatVector();
                            // The input is logged as one flat row with a batch size of 1, whatever
                            // its shape.
                            log->record(1, {values});
                            float total = 0;
                            for (float v : values) total += v;
                            auto features = context.outputArray("fbank_features", {1, 2}, ml::MultiArrayDataType::float32);
                            features.setValue(0, total);
                            // An empty input gives 0 instead of a read past the end.
                            features.setValue(1, values.empty() ? 0 : values[0]);
                        }),
          embeddingProgram_(prefix + ".embedding",
                            [log = embeddingLog_, script](ml::PredictionContext& context) {
                                auto features = context.inputArray("fbank_features").toFloatVector();
                                auto weights = context.inputArray("weights").toFloatVector();
                                // Just the weights are logged. What arrived as features can be
                                // seen in element 1 of the embedding.
                                log->record(1, {weights});
                                float total = 0;
                                // Stays at -1 when no weight exceeds the threshold, which tells an
                                // empty mask from one that starts at index 0.
                                float firstActive = -1;
                                for (std::size_t i = 0; i < weights.size(); ++i) {
                                    total += weights[i];
                                    // The test for a negative value keeps the first hit. Weights
                                    // 0, 0, 0.5, 1, 0 give index 2 and a total of 1.5.
                                    if (firstActive < 0 && weights[i] > 0.001f) firstActive = float(i);
                                }
                                auto embedding = context.outputArray("embedding", {1, script.embeddingWidth},
                                                                     script.embeddingType);
                                embedding.setValue(0, total);
                                embedding.setValue(1, features.empty() ? 0 : features[0]);
                                embedding.setValue(2, firstActive);
                            }) {
        // The lists depend on the script's flags, so the descriptions and bundles are made here,
        // after both programs have been registered in the initializer list.
        std::vector<ml::FeatureDescription> fbankOutputs;
        if (script.fbankOutput) fbankOutputs.push_back(ml::FeatureDescription::multiArray("fbank_features", {1, 2}));
        fbankBundle_ = testsupport::writeModelBundle(folder, "FBank.mlmodelc", prefix + ".fbank",
                                                     ml::ModelDescription::make({script.audioInput}, fbankOutputs));
        // An input left out here is missing from the declaration only; the program would still ask
        // for it when run.
        std::vector<ml::FeatureDescription> inputs;
        if (script.featuresInput) inputs.push_back(ml::FeatureDescription::multiArray("fbank_features", {1, 2}));
        if (script.weightsInputPresent) inputs.push_back(script.weightsInput);
        std::vector<ml::FeatureDescription> outputs;
        if (script.embeddingOutput) {
            outputs.push_back(
                ml::FeatureDescription::multiArray("embedding", {1, script.embeddingWidth}, script.embeddingType));
        }
        embeddingBundle_ = testsupport::writeModelBundle(folder, "Embedding.mlmodelc", prefix + ".embedding",
                                                         ml::ModelDescription::make(inputs, outputs));
    }

    ml::Model fbank() const { return ml::Model::load(fbankBundle_); }
    ml::Model embedding() const { return ml::Model::load(embeddingBundle_); }
    const CallLog& fbankLog() const { return *fbankLog_; }
    const CallLog& embeddingLog() const { return *embeddingLog_; }

private:
    // Both logs precede the programs, whose closures copy these pointers while the members are
    // being initialized.
    std::shared_ptr<CallLog> fbankLog_;
    std::shared_ptr<CallLog> embeddingLog_;
    testsupport::ScopedProgram fbankProgram_;
    testsupport::ScopedProgram embeddingProgram_;
    std::filesystem::path fbankBundle_;
    std::filesystem::path embeddingBundle_;
};

}  // namespace offlinetest
