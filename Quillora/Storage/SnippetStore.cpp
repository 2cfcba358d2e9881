/*
 * Each call loads the snippets table afresh and reduces it to pairs for the snippet stage, which
 * cannot tell a failed read from an empty table.
 */
#include "Quillora/Storage/SnippetStore.hpp"

#include <exception>

#include "Platform/Database/Record.hpp"

namespace quillora {

SnippetStore::SnippetStore(std::shared_ptr<AppDatabase> database) : database_(std::move(database)) {}

std::vector<SnippetExpansion> SnippetStore::allSnippets() const {
    try {
        auto snippets = database_->dbQueue().read([](db::Database& database) { return db::fetchAll<Snippet>(database); });
        std::vector<SnippetExpansion> pairs;
        pairs.reserve(snippets.size());
        // Only these two strings outlive the call, so they are moved, not copied.
        for (auto& snippet : snippets) pairs.push_back({std::move(snippet.triggerPhrase), std::move(snippet.expansionText)});
        return pairs;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace quillora
