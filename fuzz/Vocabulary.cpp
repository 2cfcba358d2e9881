// Token vocabularies of the recognisers, read from their files: the transducer's
// "parakeet_vocab.json", the CTC model's and the Qwen3 model's "vocab.json", and the streaming
// recogniser's id -> piece file, then used to decode ids. A bad file is an error of the loader;
// a file it accepts decodes to well-formed UTF-8, whatever bytes its pieces spell.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "Platform/Text/UnicodeFolding.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3TokenDecoding.hpp"
#include "Sonvale/ASR/Streaming/Tokenizer.hpp"
#include "Sonvale/ModelNames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzzsupport::scratch() / "models" / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzsupport::writeFile(folder / std::string(sonvale::ModelNames::ASR::vocabularyFile), text);
    fuzzsupport::writeFile(folder / "vocab.json", text);

    try {
        auto vocabulary = sonvale::AsrModels::loadVocabulary(sonvale::AsrModelVersion::v3, folder);
        (void)vocabulary;
    } catch (const std::exception&) {
    }
    try {
        auto vocabulary = sonvale::CtcModels::loadVocabulary(folder);
        (void)vocabulary;
    } catch (const std::exception&) {
    }
    try {
        const auto vocabulary = sonvale::Qwen3AsrModels::loadVocabulary(folder);
        // The pieces of the lowest ids one after another, so characters cut between pieces
        // are decoded too.
        std::vector<std::int64_t> ids;
        for (const auto& entry : vocabulary) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        ids.resize(std::min<std::size_t>(ids.size(), 256));
        fuzzsupport::require(text::isValidUtf8(sonvale::decodeTokens(ids, vocabulary)),
                             "a Qwen3 transcript that is not well-formed UTF-8");
    } catch (const std::exception&) {
    }
    try {
        sonvale::Tokenizer tokenizer(folder / "vocab.json");
        // Ids from the input's bytes, and the ends of the id range that keys may spell.
        std::vector<std::int64_t> ids{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
        for (std::size_t i = 0; i < size && i < 64; ++i) ids.push_back(static_cast<std::int8_t>(data[i]));
        const std::string text = tokenizer.decode(ids);
        fuzzsupport::require(text::isValidUtf8(text), "an end-of-utterance transcript that is not well-formed UTF-8");
        fuzzsupport::require(text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' ' &&
                                              text.back() != '\t'),
                             "an end-of-utterance transcript with a space or tab at one end");
    } catch (const std::exception&) {
    }
    return 0;
}
