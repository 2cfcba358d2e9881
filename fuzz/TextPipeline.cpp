// The text pipeline after recognition, with dictionary entries and snippets as users type them:
// a text goes through every stage (fillers, self-corrections, spoken punctuation, dictionary,
// snippets, whitespace) with every switch setting the input picks. Any entry and any text give
// a result, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Processing/ProcessingContext.hpp"
#include "Quillora/Processing/ProcessingOptions.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"
#include "Quillora/Processing/TextProcessingPipeline.hpp"

namespace {

struct Dictionary final : quillora::DictionaryStoreProtocol {
    std::vector<quillora::DictionaryReplacement> entries;
    std::vector<quillora::DictionaryReplacement> allEntries() const override { return entries; }
};

struct Snippets final : quillora::SnippetStoreProtocol {
    std::vector<quillora::SnippetExpansion> snippets;
    std::vector<quillora::SnippetExpansion> allSnippets() const override { return snippets; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the switches and the language; then the text, two dictionary
    // entries (spoken, written) and two snippets (trigger, expansion).
    const std::uint8_t switches = data[0];
    auto parts = fuzzsupport::splitParts(data + 1, size - 1, 9);
    auto dictionary = std::make_shared<Dictionary>();
    dictionary->entries = {{parts[1], parts[2]}, {parts[3], parts[4]}};
    auto snippets = std::make_shared<Snippets>();
    snippets->snippets = {{parts[5], parts[6]}, {parts[7], parts[8]}};

    auto pipeline = quillora::TextProcessingPipeline::defaultPipeline(dictionary, snippets);
    quillora::ProcessingContext context;
    context.language = (switches & 8) ? "de" : "en";
    quillora::ProcessingOptions options;
    options.fillerRemovalEnabled = switches & 1;
    options.selfCorrectionEnabled = switches & 2;
    options.autoPunctuationEnabled = switches & 4;
    (void)pipeline.process(parts[0], context, options);
    return 0;
}
