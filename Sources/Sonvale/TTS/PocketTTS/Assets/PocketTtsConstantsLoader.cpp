/*
 * Turns the raw files of a repository folder into checked values in memory: float tables whose
 * length must match the program's constants, and a tokenizer built from its model bytes. Both load
 * and loadVoice send their tables through readFloatTable, which throws on a missing file or a
 * wrong count, so a returned table has the required length. LoadError composes its message through
 * describe when it is constructed. Loaded data is not kept between calls: each call reads its
 * files again.
 */
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <cstring>

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The two counts enter the text just for invalidSize; the other cases leave them at their default
// of 0.
std::string describe(LoadError::Case errorCase, const std::string& name, long long expected, long long actual) {
    switch (errorCase) {
        case LoadError::Case::fileNotFound: return "File not found: " + name;
        case LoadError::Case::invalidSize:
            return "Invalid size of " + name + ": expected " + std::to_string(expected) + " values, found " +
                   std::to_string(actual);
        case LoadError::Case::tokenizerLoadFailed: return "Tokenizer load failed: " + name;
    }
    return name;
}

// A headerless little-endian float32 table of exactly `expected` values (up to three
// trailing bytes ignored).
std::vector<float> readFloatTable(const fs::path& path, const std::string& name, long long expected) {
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a directory of that name or a
    // failed status query also ends as fileNotFound.
    if (!fs::is_regular_file(path, error)) throw LoadError::fileNotFound(name);
    // A file of the wrong size is refused by its size: one far too large is never read whole.
    const std::uintmax_t size = fs::file_size(path, error);
    // Whole values are compared: with 1000 expected, 4003 bytes pass (4003 / 4 = 1000) and 4004
    // are refused as 1001. If the size query itself failed, this check is skipped and the count
    // after reading decides.
    if (!error && static_cast<long long>(size / 4) != expected)
        throw LoadError::invalidSize(name, expected, static_cast<long long>(size / 4));
    // One value more than expected is read if the file grew since its size was taken.
    const std::string bytes = files::readFileBytes(path, static_cast<std::uintmax_t>(expected) * 4 + 4);
    const auto count = static_cast<long long>(bytes.size() / 4);
    if (count != expected) throw LoadError::invalidSize(name, expected, count);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::size_t index = 0; index < values.size(); ++index) {
        std::uint32_t bits = 0;
        // Starts at the highest byte, so the result does not depend on the host's byte order: 00
        // 00 80 3F becomes 0x3F800000, which is 1.0. The cast to uint8_t keeps a byte of 0x80 or
        // more from being sign-extended over the bits already gathered.
        for (int byte = 3; byte >= 0; --byte)
            bits = (bits << 8) | static_cast<std::uint8_t>(bytes[index * 4 + static_cast<std::size_t>(byte)]);
        // Copies the bit pattern; an assignment would convert the integer's numeric value instead.
        std::memcpy(&values[index], &bits, sizeof bits);
    }
    return values;
}

// The name with every scalar that is not a letter, mark or digit dropped, so that no
// separator or dot of a path survives.
std::string sanitizedVoiceName(const std::string& voice) {
    static const text::CharacterSet alphanumerics = text::CharacterSet::fromPattern("[\\p{L}\\p{M}\\p{N}]");
    std::string kept;
    for (char32_t scalar : text::codePoints(voice)) {
        // For example "../my-voice_1" is reduced to "myvoice1". Different requests can therefore
        // end at the same file.
        if (alphanumerics.contains(scalar)) kept += text::utf8Of(scalar);
    }
    return kept;
}

}  // namespace

// The base class is initialized before the members, so describe still sees the name before it is
// moved into name_.
LoadError::LoadError(Case errorCase, std::string name, long long expected, long long actual)
    : Error(describe(errorCase, name, expected, actual)),
      case_(errorCase),
      name_(std::move(name)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(std::string name) { return LoadError(Case::fileNotFound, std::move(name)); }

LoadError LoadError::invalidSize(std::string name, long long expected, long long actual) {
    return LoadError(Case::invalidSize, std::move(name), expected, actual);
}

LoadError LoadError::tokenizerLoadFailed(std::string description) {
    return LoadError(Case::tokenizerLoadFailed, std::move(description));
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& repository) {
    const fs::path folder = repository / "constants_bin";
    auto bos = readFloatTable(folder / "bos_emb.bin", "bos_emb", PocketTtsConstants::latentDim);
    // Widening the first factor makes the product a long long.
    auto table = readFloatTable(folder / "text_embed_table.bin", "text_embed_table",
                                static_cast<long long>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim);
    const fs::path tokenizerPath = folder / "tokenizer.model";
    std::error_code error;
    if (!fs::is_regular_file(tokenizerPath, error)) throw LoadError::fileNotFound("tokenizer.model");
    const auto modelBytes = files::readFileBytesUpTo(tokenizerPath, largestTokenizerFile);
    if (!modelBytes) {
        throw LoadError::tokenizerLoadFailed("tokenizer.model is larger than " + std::to_string(largestTokenizerFile) +
                                             " bytes");
    }
    try {
        // Built inside the try because the tokenizer's constructor parses the bytes; its
        // ParseError leaves as a LoadError, the type the callers are told to expect.
        PocketTtsConstantsBundle bundle{std::move(bos), std::move(table), SentencePieceTokenizer(*modelBytes)};
        logger().info("Loaded PocketTTS constants from " + repository.filename().string());
        return bundle;
    } catch (SentencePieceProto::ParseError parseError) {
        throw LoadError::tokenizerLoadFailed(SentencePieceProto::describe(parseError));
    }
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& repository) {
    const std::string name = sanitizedVoiceName(voice);
    // A name such as "..." has nothing left, and would otherwise lead to "_audio_prompt.bin". The
    // error carries the name as requested.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
    const std::string tableName = name + "_audio_prompt";
    auto prompt = readFloatTable(repository / "constants_bin" / (tableName + ".bin"), tableName,
                                 static_cast<long long>(PocketTtsConstants::voicePromptLength) *
                                     PocketTtsConstants::embeddingDim);
    logger().info("Loaded PocketTTS voice '" + name + "' conditioning data");
    // The length can be stated as a constant because readFloatTable has just enforced
    // voicePromptLength * embeddingDim values.
    return PocketTtsVoiceData{std::move(prompt), PocketTtsConstants::voicePromptLength};
}

}  // namespace sonvale
