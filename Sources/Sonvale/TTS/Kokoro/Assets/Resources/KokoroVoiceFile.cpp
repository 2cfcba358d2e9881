/*
 * Reads a voice file through successive checks, each of which throws: it opens, it fits the size
 * limit, it parses, and its top level is a container.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceFile.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileBytes.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

nlohmann::json KokoroVoiceFile::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("The file \u201c" + file.filename().string() + "\u201d couldn\u2019t be opened.");
    const auto notAVoice = [] {
        return std::runtime_error("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    };
    const auto contents = files::readStreamBytesUpTo(in, largestBytes);
    if (!contents) throw notAVoice();
    auto json = boundedjson::parse(*contents);
    // A lone 42 or "text" is valid JSON too, so parsing without an error is not enough.
    if (!json.is_array() && !json.is_object()) throw notAVoice();
    return json;
}

}  // namespace sonvale
