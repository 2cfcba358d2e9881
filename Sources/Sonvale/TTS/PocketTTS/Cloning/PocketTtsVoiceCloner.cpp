#include "Sonvale/TTS/PocketTTS/Cloning/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

constexpr int rowWidth = PocketTtsConstants::embeddingDim;

// The largest file that can hold a voice: the most rows kept and up to three trailing bytes.
constexpr size_t largestVoiceFile = static_cast<size_t>(PocketTtsVoiceCloner::maxVoiceFrames) * rowWidth * 4 + 3;

}  // namespace

const AppLogger& PocketTtsVoiceCloner::logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& audioFile) {
    auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        auto samples = AudioConverter(*format, false).resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const ml::Model& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const ml::Model& encoder) {
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + formatString("%.1f", duration) +
                                               "s (minimum " + shortestString(minDurationSeconds) + "s required)");
    }
    if (duration > maxDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + formatString("%.1f", duration) +
                                               "s (maximum " + shortestString(maxDurationSeconds) + "s allowed)");
    }
    const size_t padded = (samples.size() + frameSize - 1) / frameSize * frameSize;
    logger().info("Encoding " + std::to_string(padded) + " samples (" + formatString("%.1f", duration) + "s)");

    ml::MultiArray audio({1, 1, static_cast<std::int64_t>(padded)}, ml::MultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), audio.data<float>());  // the rest stays zero
    const auto outputs = encoder.prediction(ml::DictionaryFeatureProvider{{"audio", audio}});

    const auto conditioning = outputs.multiArray("conditioning");
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // Every row becomes one 1024-wide row of the voice prompt the synthesiser reads; any other
    // layout would be read past its end or misaligned.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != rowWidth) {
        throw PocketTTSError::processingFailed("Unexpected conditioning shape " + ml::MultiArray::shapeText(shape) +
                                               " (expected [1, frames, " + std::to_string(rowWidth) + "])");
    }
    const int frames = static_cast<int>(std::min<std::int64_t>(shape[1], INT32_MAX));
    const int kept = std::min(frames, maxVoiceFrames);
    logger().info("Encoded " + std::to_string(shape[1]) + " frames, using " + std::to_string(kept));

    auto values = extractConditioning(*conditioning, kept, rowWidth);
    const size_t expected = static_cast<size_t>(kept) * rowWidth;
    if (values.size() != expected) {
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(values.size()) +
                                               ", expected " + std::to_string(expected));
    }
    // A voice holding NaN or an infinity could only ever be spoken as silence: it is not made
    // (nor saved) at all.
    if (const auto nonFinite = std::count_if(values.begin(), values.end(), [](float value) { return !std::isfinite(value); });
        nonFinite > 0) {
        throw PocketTTSError::processingFailed("Encoder produced " + std::to_string(nonFinite) +
                                               " conditioning values that are not finite numbers");
    }
    return PocketTtsVoiceData{std::move(values), kept};
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const ml::MultiArray& conditioning, int frames, int embDim) {
    std::vector<float> values;
    values.reserve(static_cast<size_t>(frames) * static_cast<size_t>(embDim));
    // Element by element through the strides, converting from whatever type the encoder gave.
    for (std::int64_t k = 0; k < frames; ++k) {
        for (std::int64_t d = 0; d < embDim; ++d) values.push_back(static_cast<float>(conditioning.value({0, k, d})));
    }
    return values;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    std::vector<uint8_t> bytes(voice.audioPrompt.size() * 4);
    for (size_t index = 0; index < voice.audioPrompt.size(); ++index) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &voice.audioPrompt[index], sizeof bits);
        for (size_t byte = 0; byte < 4; ++byte) bytes[index * 4 + byte] = static_cast<uint8_t>(bits >> (8 * byte));
    }
    // A crash or full disk mid-write must not leave a truncated voice under the final name.
    AssetDownloader::defaultDataWriter(bytes, file);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    // One byte more than a voice can have already marks the file too large: a file picked by
    // mistake (a recording, a device) is not read whole.
    const std::string bytes = files::readFileBytes(file, largestVoiceFile + 1);
    // A file cut off at the limit is judged by its full size where the file system knows it.
    std::uintmax_t n = bytes.size();
    if (n > largestVoiceFile) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        if (!error && size > n) n = size;
    }
    const std::uintmax_t count = n / 4;
    if (n < 4 || count % rowWidth != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(n) +
                                               " bytes (not divisible by embedding dim " + std::to_string(rowWidth) + ")");
    }
    const std::uintmax_t rows = count / rowWidth;
    if (rows > static_cast<std::uintmax_t>(maxVoiceFrames)) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(rows) + " frames (max " +
                                               std::to_string(maxVoiceFrames) + ")");
    }
    std::vector<float> values(count);
    for (size_t index = 0; index < count; ++index) {
        std::uint32_t bits = 0;
        for (size_t byte = 0; byte < 4; ++byte) bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[index * 4 + byte])) << (8 * byte);
        std::memcpy(&values[index], &bits, sizeof bits);
    }
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(rows) + " frames (" +
                  std::to_string(n / 1024) + " KB)");
    return PocketTtsVoiceData{std::move(values), static_cast<int>(rows)};
}

}  // namespace sonvale
