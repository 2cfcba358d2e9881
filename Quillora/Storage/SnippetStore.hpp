#pragma once
// Read access to the snippets for the snippet stage. Nothing in the application adds,
// changes or deletes snippets; the table is filled by other means.

#include <memory>
#include <vector>

#include "Quillora/Models/Snippet.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"
#include "Quillora/Storage/AppDatabase.hpp"

namespace quillora {

class SnippetStore final : public SnippetStoreProtocol {
public:
    explicit SnippetStore(std::shared_ptr<AppDatabase> database);

    /// Every snippet as (trigger, expansion), in table order; empty when the table cannot be read.
    std::vector<SnippetExpansion> allSnippets() const override;

    const std::shared_ptr<AppDatabase>& database() const { return database_; }

private:
    std::shared_ptr<AppDatabase> database_;
};

}  // namespace quillora
