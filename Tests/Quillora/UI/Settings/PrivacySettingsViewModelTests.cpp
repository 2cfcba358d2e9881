/*
 * Checks the privacy pane's fixed statements and its two clear actions against a real database.
 * Clearing takes two steps: a request only raises an alert, and confirming it deletes the rows
 * while cancelling leaves them. The model works on the same database as the fixture's settings and
 * stores, so row counts show directly what an action removed. A failure ends up in one error line
 * that both actions share.
 */
#include "Quillora/UI/Settings/PrivacySettingsViewModel.hpp"

#include <gtest/gtest.h>

#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

using Alert = PrivacySettingsViewModel::Alert;

// Every test begins with two usage rows, one dictionary entry and a stored default language, so a
// clear that reached too far would show up in another table.
class PrivacySettingsViewModelTests : public testing::SettingsFixture {
protected:
    // The body runs after the model member has been built, so these rows are added behind its back
    // and it must work on the table as it is when confirmed.
    PrivacySettingsViewModelTests() {
        UsageStatsStore stats(settings.database());
        stats.recordDictation(12, 3.5, "Parakeet TDT", "en", "org.example.editor");
        stats.recordDictation(3, 1.0, "Parakeet TDT", "en", std::nullopt);
        DictionaryStore dictionary(settings.database());
        dictionary.add("gee pee tee", "GPT", "general", "en");
        settings.setDefaultLanguage("de");
    }
    // Gives the count as text, hence comparisons with "2" rather than 2. The table name is joined
    // straight into the SQL, so pass fixed names only.
    std::string count(const std::string& table) { return scalar("SELECT count(*) FROM " + table); }

    PrivacySettingsViewModel model{settings.database()};
};

TEST_F(PrivacySettingsViewModelTests, StatementsSayWhatTheApplicationReallyDoes) {
    const auto& sections = PrivacySettingsViewModel::sections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].title, "Privacy Guarantee");
    EXPECT_EQ(sections[1].title, "Data Storage");
    ASSERT_EQ(sections[0].rows.size(), 2u);
    ASSERT_EQ(sections[1].rows.size(), 3u);

    const auto& network = sections[0].rows[1];
    EXPECT_EQ(network.detail,
              "Quillora connects only to download the speech models once and to check for updates. "
              "No telemetry or analytics.");
    const auto& transcriptions = sections[1].rows[1];
    EXPECT_EQ(transcriptions.title, "Transcriptions: not stored");
    EXPECT_NE(transcriptions.detail.find("on this computer"), std::string::npos);
    EXPECT_EQ(sections[1].rows[0].title, "Audio: never stored");
    EXPECT_EQ(sections[1].rows[2].title, "Dictionary: stored locally");

    // Scans all titles and details for claims the application must not make. The search is a
    // case-sensitive substring match, so a longer word starting with "Mac" would fail as well.
    for (const auto& section : sections) {
        for (const auto& row : section.rows) {
            for (const char* untrue : {"Mac", "never contacts", "No network"}) {
                EXPECT_EQ(row.title.find(untrue), std::string::npos) << row.title;
                EXPECT_EQ(row.detail.find(untrue), std::string::npos) << row.detail;
            }
        }
    }
}

TEST_F(PrivacySettingsViewModelTests, EveryStatementRowInOrderWithItsSymbol) {
    struct Case {
        const char* section;
        const char* icon;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {"Privacy Guarantee", "lock.shield.fill", "All data stays on your device",
         "Audio and text are processed entirely on-device using local models."},
        {"Privacy Guarantee", "arrow.triangle.2.circlepath", "Network: model download and updates only",
         "Quillora connects only to download the speech models once and to check for updates. "
         "No telemetry or analytics."},
        {"Data Storage", "waveform", "Audio: never stored",
         "Audio buffers are processed in memory and immediately discarded."},
        {"Data Storage", "doc.text", "Transcriptions: not stored",
         "Only usage statistics are kept (word counts, durations, the app dictated into), in a local SQLite "
         "database on this computer."},
        {"Data Storage", "book", "Dictionary: stored locally", "Custom terms are kept in the same local database."},
    };
    // Counts rows across section borders, so the nested sections are compared with one flat table
    // in order.
    std::size_t next = 0;
    for (const auto& section : PrivacySettingsViewModel::sections()) {
        for (const auto& row : section.rows) {
            // Stops before an extra row would read past the end of the table; the check after the
            // loops catches missing rows.
            ASSERT_LT(next, std::size(cases));
            const Case& expected = cases[next++];
            EXPECT_EQ(section.title, expected.section) << expected.title;
            EXPECT_EQ(row.icon, expected.icon) << expected.title;
            EXPECT_EQ(row.title, expected.title);
            EXPECT_EQ(row.detail, expected.detail) << expected.title;
        }
    }
    EXPECT_EQ(next, std::size(cases));
    EXPECT_STREQ(PrivacySettingsViewModel::clearSectionTitle, "Clear Data");
    EXPECT_STREQ(PrivacySettingsViewModel::clearStatsTitle, "Clear Usage Statistics");
    EXPECT_STREQ(PrivacySettingsViewModel::clearDictionaryTitle, "Clear Dictionary");
}

TEST_F(PrivacySettingsViewModelTests, AlertTexts) {
    auto stats = PrivacySettingsViewModel::alertContent(Alert::clearStats);
    EXPECT_EQ(stats.title, "Clear Usage Statistics?");
    EXPECT_EQ(stats.message, "This will permanently remove all usage statistics. This action cannot be undone.");
    EXPECT_EQ(stats.cancelTitle, "Cancel");
    EXPECT_EQ(stats.confirmTitle, "Clear");
    auto dictionary = PrivacySettingsViewModel::alertContent(Alert::clearDictionary);
    EXPECT_EQ(dictionary.title, "Clear Dictionary?");
    EXPECT_EQ(dictionary.message,
              "This will permanently remove all custom dictionary entries. This action cannot be undone.");
    EXPECT_EQ(dictionary.cancelTitle, "Cancel");
    EXPECT_EQ(dictionary.confirmTitle, "Clear");
}

// A request touches no data and raises just its own alert. Cancelling returns the alert to none,
// and the counts stay at 2 and 1.
TEST_F(PrivacySettingsViewModelTests, ButtonsOnlyAskAndCancelChangesNothing) {
    model.requestClearStats();
    EXPECT_TRUE(model.showClearStatsAlert());
    EXPECT_FALSE(model.showClearDictionaryAlert());
    EXPECT_EQ(count("usage_stats"), "2");
    model.cancelAlert();
    EXPECT_EQ(model.alert(), Alert::none);
    EXPECT_EQ(count("usage_stats"), "2");

    model.requestClearDictionary();
    EXPECT_TRUE(model.showClearDictionaryAlert());
    model.cancelAlert();
    EXPECT_EQ(count("dictionary"), "1");
}

// The two actions are run one after the other so that each can be seen to leave the other's table
// alone. The settings table must survive both, checked by its row count and by the language stored
// in the constructor.
TEST_F(PrivacySettingsViewModelTests, ClearRemovesOnlyItsOwnTable) {
    model.requestClearStats();
    model.confirmAlert();
    EXPECT_EQ(model.alert(), Alert::none);
    EXPECT_EQ(count("usage_stats"), "0");
    EXPECT_EQ(count("dictionary"), "1");

    model.requestClearDictionary();
    model.confirmAlert();
    EXPECT_EQ(count("dictionary"), "0");
    EXPECT_EQ(count("settings") == "0", false);
    EXPECT_EQ(stored("defaultLanguage"), "de");
    EXPECT_FALSE(model.errorMessage().has_value());
    // What the dictionary stage reads is empty from now on.
    EXPECT_TRUE(DictionaryStore(settings.database()).allEntries().empty());
}

// The first round removes the two rows and the second finds none; deleting nothing must count as
// success, not as an error.
TEST_F(PrivacySettingsViewModelTests, ClearingAnEmptyTableSaysNothing) {
    for (int round = 0; round < 2; ++round) {
        model.requestClearStats();
        model.confirmAlert();
        EXPECT_FALSE(model.errorMessage().has_value());
        EXPECT_EQ(model.alert(), Alert::none);
    }
}

TEST_F(PrivacySettingsViewModelTests, FailedClearRemovesNothingAndShowsAnErrorLine) {
    // The trigger refuses only the row with 3 words. ABORT undoes the whole DELETE statement, so
    // the 12-word row is back even if it had already been deleted, and the count stays at 2.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON usage_stats WHEN old.wordsDictated = 3 "
         "BEGIN SELECT RAISE(ABORT, 'statistics are locked'); END");
    model.requestClearStats();
    model.confirmAlert();
    EXPECT_EQ(model.alert(), Alert::none);
    ASSERT_TRUE(model.errorMessage().has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the database's
    // own reason follows the prefix.
    EXPECT_EQ(model.errorMessage()->rfind("Failed to clear usage statistics: ", 0), 0u) << *model.errorMessage();
    EXPECT_NE(model.errorMessage()->find("statistics are locked"), std::string::npos);
    EXPECT_EQ(count("usage_stats"), "2");

    // A missing table makes the second action fail in a different way, and its message must
    // replace the statistics one.
    exec("DROP TABLE dictionary");
    model.requestClearDictionary();
    model.confirmAlert();
    ASSERT_TRUE(model.errorMessage().has_value());
    EXPECT_EQ(model.errorMessage()->rfind("Failed to clear dictionary: ", 0), 0u) << *model.errorMessage();

    // A later success clears the line.
    exec("DROP TRIGGER refuse");
    // The line now holds the dictionary failure, yet a successful statistics clear removes it,
    // because the line reflects the latest action.
    model.requestClearStats();
    model.confirmAlert();
    EXPECT_FALSE(model.errorMessage().has_value());
    EXPECT_EQ(count("usage_stats"), "0");
}

}  // namespace
}  // namespace quillora
