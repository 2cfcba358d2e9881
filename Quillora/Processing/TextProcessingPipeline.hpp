#pragma once
// The ordered text stages every dictation passes between recognition and insertion.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Processing/ProcessingContext.hpp"
#include "Quillora/Processing/ProcessingOptions.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

class TextProcessingPipeline {
public:
    explicit TextProcessingPipeline(std::vector<std::shared_ptr<const TextProcessor>> stages = {});

    /// Filler removal, self-correction and spoken punctuation, then the dictionary and the
    /// snippets when their stores are given. Every fixed expression is compiled here, once.
    static TextProcessingPipeline defaultPipeline(std::shared_ptr<const DictionaryStoreProtocol> dictionaryStore = nullptr,
                                                  std::shared_ptr<const SnippetStoreProtocol> snippetStore = nullptr);

    const std::vector<std::shared_ptr<const TextProcessor>>& stages() const { return stages_; }

    /// Appends a stage at the end. Not to be called while another thread runs `process`.
    void addStage(std::shared_ptr<const TextProcessor> stage);

    /// Gives `text` to the first stage and each result to the next; returns the last result
    /// (`text` itself when there are no stages). A stage whose switch is off in `options` is
    /// passed over, and one that throws passes its input on unchanged.
    std::string process(std::string_view text, const ProcessingContext& context,
                        const ProcessingOptions& options = {}) const;

private:
    std::vector<std::shared_ptr<const TextProcessor>> stages_;
};

}  // namespace quillora
