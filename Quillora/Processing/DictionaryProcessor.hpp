#pragma once
// Replaces the user's spoken forms by their written forms, whole words only and regardless
// of case. Entries are read from the store on every call, so edits apply to the next dictation.

#include <memory>
#include <string>

#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Processing/LiteralAlternation.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

class DictionaryProcessor final : public TextProcessor {
public:
    explicit DictionaryProcessor(std::shared_ptr<const DictionaryStoreProtocol> store);

    const std::shared_ptr<const DictionaryStoreProtocol>& store() const { return store_; }

    /// The expression that finds `spokenForm`: the form itself, literally, between word boundaries.
    static std::string expressionFor(std::string_view spokenForm);

    std::string process(std::string_view text, const ProcessingContext& context) const override;

private:
    std::shared_ptr<const DictionaryStoreProtocol> store_;
    // Shared by copies: it depends only on the entries.
    std::shared_ptr<LiteralAlternationCache> alternations_;
};

}  // namespace quillora
