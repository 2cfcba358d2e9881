/*
 * Checks that SnippetStore lists the stored triggers and expansions, and that a failed read gives
 * an empty list. The store is only read from here: rows come in through insertSnippet, which uses
 * the record layer on the database queue, or through RawSqlite.
 */
#include "Quillora/Storage/SnippetStore.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/Record.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

class SnippetStoreTests : public ::testing::Test {
protected:
    // Inserts without an id, leaving the database to assign one. A db::DatabaseError passes
    // through to the caller, which the duplicate test depends on.
    void insertSnippet(const std::string& trigger, const std::string& expansion) {
        Snippet snippet{std::nullopt, trigger, expansion, "general", 0, std::chrono::system_clock::now()};
        database->dbQueue().write([&](db::Database& db) { db::insert(db, snippet); });
    }
    testsupport::ScratchFolder scratch;
    std::shared_ptr<AppDatabase> database = std::make_shared<AppDatabase>();
    SnippetStore store{database};
};

TEST_F(SnippetStoreTests, ListsTriggersWithTheirExpansions) {
    EXPECT_TRUE(store.allSnippets().empty());
    insertSnippet("my address", "1 Main Street");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("INSERT INTO snippets (triggerPhrase, expansionText) VALUES ('sig', 'Best regards')");
    auto snippets = store.allSnippets();
    ASSERT_EQ(snippets.size(), 2u);
    EXPECT_EQ(snippets[0].trigger, "my address");
    EXPECT_EQ(snippets[0].expansion, "1 Main Street");
    EXPECT_EQ(snippets[1].trigger, "sig");
    EXPECT_EQ(snippets[1].expansion, "Best regards");
}

TEST_F(SnippetStoreTests, DuplicateTriggerViolatesTheUniqueConstraint) {
    insertSnippet("sig", "Best regards");
    try {
        insertSnippet("sig", "Cheers");
        FAIL() << "duplicate trigger inserted";
    } catch (const db::DatabaseError& error) {
        EXPECT_TRUE(error.isConstraintViolation()) << error.what();
        // isConstraintViolation would also hold for a null in a required column, so the message is
        // checked for the column that must be unique.
        EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed: snippets.triggerPhrase"), std::string::npos)
            << error.what();
    }
    auto snippets = store.allSnippets();
    ASSERT_EQ(snippets.size(), 1u);
    // The refused insertion must leave the earlier expansion in place, not replace it.
    EXPECT_EQ(snippets[0].expansion, "Best regards");
}

TEST_F(SnippetStoreTests, UnreadableTableGivesNoSnippets) {
    insertSnippet("sig", "Best regards");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("DROP TABLE snippets");
    EXPECT_TRUE(store.allSnippets().empty());
}

}  // namespace
}  // namespace quillora
