#pragma once
// Expands the user's snippet triggers into their text. A trigger fires as a whole word only,
// regardless of case; snippets are read from the store on every call.

#include <memory>
#include <string>

#include "Quillora/Processing/LiteralAlternation.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

class SnippetExpander final : public TextProcessor {
public:
    explicit SnippetExpander(std::shared_ptr<const SnippetStoreProtocol> store);

    const std::shared_ptr<const SnippetStoreProtocol>& store() const { return store_; }

    /// The expression that finds `trigger` literally, but not inside a longer word: where the
    /// trigger begins (ends) with a word character, none may come before (after) it.
    static std::string expressionFor(std::string_view trigger);

    std::string process(std::string_view text, const ProcessingContext& context) const override;

private:
    std::shared_ptr<const SnippetStoreProtocol> store_;
    // Shared by copies: it depends only on the snippets.
    std::shared_ptr<LiteralAlternationCache> alternations_;
};

}  // namespace quillora
