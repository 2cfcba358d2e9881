/*
 * Holds the model behind one streaming inference step together with input arrays that are
 * allocated once and refilled on each call. Both loading paths, one from a local package and one
 * through the download service, end in the same constructor, which sizes the arrays from the
 * configuration. An inference then stores the lengths, copies the values, runs the prediction,
 * checks the outputs and copies them into plain vectors. Since the method that does this is const
 * but writes into the shared arrays, constness says nothing about running two inferences at once.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerModels.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <system_error>

#include "Platform/ML/CompileModel.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

// Built on first use, which C++ makes thread-safe for a local static, and shared by the functions
// below.
const AppLogger& logger() {
    static const AppLogger shared("SortformerModels");
    return shared;
}

// `frames` is the frame count of the input array the length describes: a length outside it
// would announce frames the model never got (models built for another geometry).
void storeLength(const ml::MultiArray& array, std::int64_t length, std::int64_t frames, const char* name) {
    // With an array built for 188 frames, a length of 188 is accepted while 189 and -1 both throw.
    // Zero is valid and announces an empty input.
    if (length < 0 || length > frames) {
        throw SortformerError::inferenceFailed(std::string(name) + " " + std::to_string(length) +
                                               " is not within 0 to " + std::to_string(frames));
    }
    // The model reads the length as int32, and the cast below would silently change a larger
    // value. As the length is already at most `frames`, this can fire only for an array of more
    // than 2147483647 frames.
    if (length > std::numeric_limits<std::int32_t>::max()) {
        throw SortformerError::inferenceFailed(std::string(name) + " " + std::to_string(length) +
                                               " does not fit a 32-bit integer");
    }
    array.data<std::int32_t>()[0] = static_cast<std::int32_t>(length);
}

// Copies an output into a float vector by the cheapest path its layout allows. An array with no
// elements gives an empty vector.
std::vector<float> readValues(const ml::MultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    // Reading straight through the data pointer is correct only without gaps between elements.
    // Arrays with other strides or other element types take the general conversion at the end.
    if (array.isContiguous()) {
        if (array.dataType() == ml::MultiArrayDataType::float32) {
            std::copy_n(array.data<float>(), values.size(), values.data());
            return values;
        }
        if (array.dataType() == ml::MultiArrayDataType::float16) {
            const auto* halves = array.data<_Float16>();
            // Widening from 16 to 32 bits is exact, so no precision is lost here.
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(halves[i]);
            return values;
        }
    }
    return array.toFloatVector();
}

}  // namespace

// The optimizer has to exist before the body runs, because it allocates every array there.
SortformerModels::SortformerModels(const SortformerConfig& config, ml::Model main, double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    using Type = ml::MultiArrayDataType;
    // The second dimension is the frame capacity that runMainModel later reads back through
    // shape()[1] as the upper limit for the matching length, so the order of the dimensions
    // matters beyond the model itself.
    chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, Type::float32);
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, Type::int32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, Type::float32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, Type::int32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, Type::float32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, Type::int32);
}

// The value of "CI" is not looked at; having the variable set is enough to leave the GPU out.
ml::ModelConfiguration SortformerModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits =
        Environment::get("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<ml::ModelConfiguration>& configuration) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    // The clock starts before compilation, so the duration stored in the result covers both
    // compiling and loading.
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    const fs::path compiled = ml::compileModel(mainModelPath);
    ml::ModelConfiguration loadConfiguration;
    // Only the compute units are set for a caller who passes no configuration. The choices made in
    // defaultConfiguration reach this load only when the caller hands them in.
    loadConfiguration.computeUnits = ml::ComputeUnits::all;
    // A caller who passes a configuration means it to take effect.
    ml::Model model = ml::Model::load(compiled, configuration.value_or(loadConfiguration));
    logger().info("Loaded main Sortformer model");
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + formatString("%.2f", elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       ml::ComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    // The configuration selects the bundle, and the bundle name is then used both to request the
    // model and to find it in the result.
    const auto bundleName = ModelNames::Sortformer::bundle(config);
    if (!bundleName) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    fs::path base;
    if (cacheDirectory) {
        base = *cacheDirectory;
    } else {
        const fs::path support = UserFolders::applicationSupport();
        // An empty path joined with the folder names below would become a relative path, and the
        // cache would land in whatever directory the process happens to run in.
        if (support.empty()) throw SortformerError::modelLoadFailed("No Application Support folder for the model cache");
        base = support / "Sonvale" / "Models";
    }
    const std::string bundle(*bundleName);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");

    // The download service makes one clean retry itself (deleting the repository's folder)
    // when a fresh download can cure the failure.
    auto models = DownloadUtils::loadModels(Repo::sortformer, {bundle}, base, computeUnits, bundle, progressHandler);
    // The service returns its models by bundle name, so a missing entry is reported as a load
    // failure instead of being dereferenced.
    const auto found = models.find(bundle);
    if (found == models.end()) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + formatString("%.2f", elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

// Refills the shared arrays, predicts and returns copies of the outputs. The configuration
// parameter is unused because the limits come from the shapes of the arrays.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig&) const {
    // The values that fit are copied and the rest zeroed: the lengths announce the valid part.
    storeLength(chunkLengthArray, chunkLength, chunkArray.shape()[1], "chunk_lengths");
    // All three lengths are checked before any values are copied. A refused call therefore leaves
    // the value arrays untouched, though a length array may already hold its new number; the next
    // call rewrites each of them.
    storeLength(fifoLengthArray, fifoLength, fifoArray.shape()[1], "fifo_lengths");
    storeLength(spkcacheLengthArray, spkcacheLength, spkcacheArray.shape()[1], "spkcache_lengths");
    // The arrays still hold the previous inference's values. Without zeroing the remainder, a FIFO
    // shorter than last time would be followed by old frames.
    memoryOptimizer->optimizedCopy(chunk, chunkArray, 0, true);
    memoryOptimizer->optimizedCopy(fifo, fifoArray, 0, true);
    memoryOptimizer->optimizedCopy(spkcache, spkcacheArray, 0, true);

    const ml::DictionaryFeatureProvider inputs{
        {"chunk", ml::FeatureValue::makeMultiArray(chunkArray)},
        {"chunk_lengths", ml::FeatureValue::makeMultiArray(chunkLengthArray)},
        {"spkcache", ml::FeatureValue::makeMultiArray(spkcacheArray)},
        {"spkcache_lengths", ml::FeatureValue::makeMultiArray(spkcacheLengthArray)},
        {"fifo", ml::FeatureValue::makeMultiArray(fifoArray)},
        {"fifo_lengths", ml::FeatureValue::makeMultiArray(fifoLengthArray)},
    };
    const ml::DictionaryFeatureProvider outputs = mainModel.prediction(inputs);

    MainModelOutput result;
    const auto predictions = outputs.multiArray("speaker_preds");
    // Three failures share this error: the output is absent, it holds no array, or it is not
    // float32. The type test is stricter than readValues, which would also convert other types.
    if (!predictions || !*predictions || predictions->dataType() != ml::MultiArrayDataType::float32) {
        throw SortformerError::inferenceFailed("Missing model outputs");
    }
    const auto lengths = outputs.multiArray("chunk_pre_encoder_lengths_out");
    // The count is tested before the first element is read further down.
    if (!lengths || !*lengths || lengths->count() < 1 || lengths->dataType() != ml::MultiArrayDataType::int32) {
        throw SortformerError::inferenceFailed("Missing model outputs");
    }
    const auto embeddings = outputs.multiArray("chunk_pre_encoder_embs_out");
    // Half precision is accepted here, unlike for the predictions, and readValues widens it.
    if (!embeddings || !*embeddings ||
        (embeddings->dataType() != ml::MultiArrayDataType::float32 &&
         embeddings->dataType() != ml::MultiArrayDataType::float16)) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    }
    // The results are copied into vectors of their own, so they stay valid whatever happens to the
    // output arrays afterwards.
    result.predictions = readValues(*predictions);
    result.chunkLength = lengths->int32Value(0);
    result.chunkEmbeddings = readValues(*embeddings);
    return result;
}

}  // namespace sonvale
