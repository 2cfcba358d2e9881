// A custom vocabulary as the user supplies it: the plain format (one term per line, optional
// weight and aliases) and the JSON format, read from files through the loaders, every term
// sanitised. A bad file is a CustomVocabularyError.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzzsupport::scratch() / "vocabulary";
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzsupport::writeFile(folder / "terms.txt", text);
    fuzzsupport::writeFile(folder / "terms.json", text);

    try {
        auto context = sonvale::CustomVocabularyContext::loadFromSimpleFormat(folder / "terms.txt");
        for (const auto& term : context.terms) (void)sonvale::CustomVocabularySanitizer::escapedForLog(term.text());
    } catch (const std::exception&) {
    }
    try {
        auto context = sonvale::CustomVocabularyContext::load(folder / "terms.json");
        (void)context;
    } catch (const std::exception&) {
    }
    try {
        auto config = sonvale::CustomVocabularyConfig::decodeJson(text);
        // What decodes must encode into JSON that decodes again.
        (void)sonvale::CustomVocabularyConfig::decodeJson(config.encodeJson());
    } catch (const sonvale::CustomVocabularyError&) {
    }
    (void)sonvale::CustomVocabularySanitizer::sanitizeVocabularyTerm(text);
    return 0;
}
