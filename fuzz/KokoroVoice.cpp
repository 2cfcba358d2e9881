// Kokoro voice files ("<voice>.json" in the synthesis cache's voices folder, downloaded from the
// model repository) and the voice name and phoneme count that pick a vector from them. The input
// is a line "<voice> <phoneme count> <width>", the voice's file, then the fallback voice's file
// (absent when empty). A name that is not a voice name is a TTSError; a file without a usable
// vector of the width falls back or is a TTSError; the answer never changes once cached.

#include <charconv>
#include <cmath>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceName.hpp"
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"

namespace {

namespace synth = sonvale::KokoroSynthesizer;

// Every refused file is logged as a warning: at fuzzing speed, that is most of the run's time.
class NoLog : public oslog::Sink {
public:
    bool isEnabled(oslog::LogType) const override { return false; }
    void write(const oslog::Record&) override {}
};

int number(const std::string& text, int fallback) {
    int value = fallback;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The answer for the name and count, or nullopt when there is none (a TTSError).
std::optional<synth::VoiceEmbeddingData> fetch(const std::string& voice, int count, int width) {
    try {
        return synth::fetchVoiceEmbeddingData(voice, count, width);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The working folder is searched too, before the cache: it stays the run's own (libFuzzer
    // keeps its corpus by relative paths), which holds no voice files.
    static const bool quiet = [] {
        oslog::setSink(std::make_shared<NoLog>());
        oslog::setStandardErrorWriter([](std::string_view) { return 0; });
        return true;
    }();
    (void)quiet;
    // The scratch first: it points the home folder, and so the cache, inside it.
    static const auto voices = (fuzzsupport::scratch(), sonvale::KokoroResourceFolders::voicesDirectory(
                                                            sonvale::KokoroResourceFolders::cacheDirectory()));
    fuzzsupport::require(fuzzsupport::isInside(voices, fuzzsupport::scratch()), "the voices folder is outside the scratch");

    auto parts = fuzzsupport::splitParts(data, size, 3);
    std::istringstream header(parts[0]);
    std::string voice, countText, widthText;
    header >> voice >> countText >> widthText;
    const int count = number(countText, 10);
    // A width beyond any model's reference vector only makes every answer a refusal.
    const int width = number(widthText, 4) & 0xfff;

    synth::clearVoiceEmbeddingCachesForTesting();
    fuzzsupport::resetFolder(voices);
    const bool validName = sonvale::KokoroVoiceName::isValid(voice);
    if (!parts[2].empty()) fuzzsupport::writeFile(voices / "af_heart.json", parts[2]);
    if (validName) fuzzsupport::writeFile(voices / (voice + ".json"), parts[1]);

    auto first = fetch(voice, count, width);
    fuzzsupport::require(validName || !first, "a name that is not a voice name was answered");
    if (first) {
        fuzzsupport::require(first->voiceID == voice || first->voiceID == "af_heart",
                             "the vector belongs to neither the voice nor the fallback voice");
        fuzzsupport::require(first->vector.size() == static_cast<std::size_t>(width),
                             "the vector is not of the width asked for");
        for (float value : first->vector) {
            fuzzsupport::require(std::isfinite(value), "the vector holds a value that is not finite");
        }
    }
    // From the caches now: the same answer, and the other counts choose without failing.
    auto again = fetch(voice, count, width);
    fuzzsupport::require(first.has_value() == again.has_value(), "a cached voice answered differently");
    if (first) {
        fuzzsupport::require(first->voiceID == again->voiceID && first->vector == again->vector,
                             "a cached voice gave another vector");
    }
    for (int other : {0, 1, count - 1, count + 1, INT_MIN, INT_MAX}) (void)fetch(voice, other, width);
    return 0;
}
