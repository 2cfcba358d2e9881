#include "Quillora/Processing/TextProcessingPipeline.hpp"

#include <exception>

#include "Quillora/Processing/DictionaryProcessor.hpp"
#include "Quillora/Processing/FillerRemover.hpp"
#include "Quillora/Processing/PunctuationInserter.hpp"
#include "Quillora/Processing/SelfCorrectionDetector.hpp"
#include "Quillora/Processing/SnippetExpander.hpp"

namespace quillora {

TextProcessingPipeline::TextProcessingPipeline(std::vector<std::shared_ptr<const TextProcessor>> stages)
    : stages_(std::move(stages)) {}

TextProcessingPipeline TextProcessingPipeline::defaultPipeline(std::shared_ptr<const DictionaryStoreProtocol> dictionaryStore,
                                                               std::shared_ptr<const SnippetStoreProtocol> snippetStore) {
    TextProcessingPipeline pipeline({
        std::make_shared<FillerRemover>(),
        std::make_shared<SelfCorrectionDetector>(),
        std::make_shared<PunctuationInserter>(),
    });
    if (dictionaryStore) pipeline.addStage(std::make_shared<DictionaryProcessor>(std::move(dictionaryStore)));
    if (snippetStore) pipeline.addStage(std::make_shared<SnippetExpander>(std::move(snippetStore)));
    return pipeline;
}

void TextProcessingPipeline::addStage(std::shared_ptr<const TextProcessor> stage) {
    if (stage) stages_.push_back(std::move(stage));
}

std::string TextProcessingPipeline::process(std::string_view text, const ProcessingContext& context,
                                            const ProcessingOptions& options) const {
    std::string current(text);
    for (const auto& stage : stages_) {
        if (!options.allows(stage->processingSwitch())) continue;
        // A stage that fails all the same (the expression engine runs out of backtracking
        // room on a text of extreme shape, memory runs out) passes on the text it was given:
        // the user's words must reach the application even when one step cannot tidy them.
        try {
            current = stage->process(current, context);
        } catch (const std::exception&) {
        }
    }
    return current;
}

}  // namespace quillora
