/*
 * Runs the dictionary pane's view model against the fixture's SQLite database. Tests put rows in
 * behind the model's back and then call loadEntries(), since the model's list is a copy that only
 * follows the table when it is loaded. Adding and removing go through the model, and the outcome
 * is checked twice, in the model's list and by SQL on the table. Failures are provoked in the
 * database itself, by triggers that abort a statement or by renaming the table.
 */
#include "Quillora/UI/Settings/DictionarySettingsViewModel.hpp"

#include <gtest/gtest.h>

#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

class DictionarySettingsViewModelTests : public testing::SettingsFixture {
protected:
    // Writes through a store of its own, not through the model, so the row stays out of
    // model.entries() until the next load. The returned id is what selections are made of.
    std::int64_t addRow(const std::string& spoken, const std::string& written) {
        return *DictionaryStore(settings.database()).add(spoken, written, "general", "en").id;
    }
    std::vector<std::string> spokenForms() const {
        std::vector<std::string> forms;
        for (const auto& entry : model.entries()) forms.push_back(entry.spokenForm);
        return forms;
    }
    // Makes SQLite abort the deletion of this one row while others can still be deleted; the text
    // given to RAISE is what the model is later expected to show. The id is written into the
    // statement because a trigger cannot hold bound parameters.
    void refuseDeletionOf(std::int64_t id) {
        exec("CREATE TRIGGER refuse BEFORE DELETE ON dictionary WHEN old.id = " + std::to_string(id) +
             " BEGIN SELECT RAISE(ABORT, 'entry is locked'); END");
    }

    // Built after the base class, so the settings whose database it uses already exist.
    DictionarySettingsViewModel model{settings.database()};
};

TEST_F(DictionarySettingsViewModelTests, EmptyTableShowsTheEmptyStateWithNothingToRemove) {
    model.loadEntries();
    EXPECT_TRUE(model.showsEmptyState());
    EXPECT_FALSE(model.canRemove());
    EXPECT_FALSE(model.canAdd());
    EXPECT_EQ(std::string(DictionarySettingsViewModel::emptyTitle), "No dictionary entries.");
    EXPECT_EQ(std::string(DictionarySettingsViewModel::emptyHint), "Add custom terms to improve transcription accuracy.");
}

TEST_F(DictionarySettingsViewModelTests, LoadShowsRowsInTableOrder) {
    addRow("zeta", "Z");
    addRow("alpha", "A");
    model.loadEntries();
    // The names are added against the alphabet, so a list sorted by name would fail here.
    EXPECT_EQ(spokenForms(), (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_FALSE(model.showsEmptyState());
}

TEST_F(DictionarySettingsViewModelTests, AddIsPossibleOnlyWithBothFormsBeyondWhiteSpace) {
    struct Case {
        const char* spoken;
        const char* written;
        bool canAdd;
    };
    // White space is more than ASCII: the no-break space and the em space count as empty just like
    // blanks and tabs. Spaces around real text do not matter.
    const Case cases[] = {
        {"", "", false},        {"gpt", "", false},      {"", "GPT", false},
        {"   ", "GPT", false},  {"gpt", " \t ", false},  {"gpt", "\u00A0\u2003", false},
        {" gpt ", "GPT", true}, {"gpt", "GPT", true},
    };
    for (const auto& c : cases) {
        model.setNewSpoken(c.spoken);
        model.setNewWritten(c.written);
        EXPECT_EQ(model.canAdd(), c.canAdd) << "'" << c.spoken << "' '" << c.written << "'";
    }
}

TEST_F(DictionarySettingsViewModelTests, AddStoresTheTrimmedPairAsGeneralEnglishAndReloads) {
    model.setNewSpoken("  gee pee tee ");
    model.setNewWritten("\tGPT\n");
    model.addEntry();
    ASSERT_EQ(model.entries().size(), 1u);
    EXPECT_EQ(model.entries()[0].spokenForm, "gee pee tee");
    EXPECT_EQ(model.entries()[0].writtenForm, "GPT");
    EXPECT_EQ(model.entries()[0].category, "general");
    EXPECT_EQ(model.entries()[0].language, "en");
    // Read from the table, so that a list filled in memory without a stored row would not pass.
    EXPECT_EQ(scalar("SELECT spokenForm || '|' || writtenForm || '|' || category || '|' || language FROM dictionary"),
              "gee pee tee|GPT|general|en");
    // A successful add empties both fields for the next entry.
    EXPECT_EQ(model.newSpoken(), "");
    EXPECT_EQ(model.newWritten(), "");
    EXPECT_FALSE(model.errorMessage().has_value());
}

TEST_F(DictionarySettingsViewModelTests, PairOfOnlySpacesIsNotStored) {
    model.setNewSpoken("   ");
    model.setNewWritten("GPT");
    // addEntry() is called although canAdd() would be false: it must check for itself and not rely
    // on a disabled button. The fields keep what was typed, spaces included.
    model.addEntry();
    EXPECT_EQ(scalar("SELECT count(*) FROM dictionary"), "0");
    EXPECT_EQ(model.newSpoken(), "   ");
    EXPECT_EQ(model.newWritten(), "GPT");
}

// The dictionary stage matches spoken forms ignoring case and applies the first entry: a
// second one for the same spoken form would be listed and never used.
TEST_F(DictionarySettingsViewModelTests, SpokenFormAlreadyListedIsNotStoredAgain) {
    struct Case {
        const char* spoken;
        const char* written;
        bool stored;
    };
    // The comparison trims, ignores case and folds fully: "straße" becomes "strasse" and so equals
    // "STRASSE", which lowercasing letter by letter would miss. It takes whole spoken forms, so
    // "gpts" and "gpt four" do not clash with "gpt". The written form plays no part.
    const Case cases[] = {
        {"gpt", "GPT-4", false},   {"GPT", "GPT", false},        {"  Gpt ", "gpt", false},
        {"straße", "Street", false}, {"gpt four", "GPT-4", true}, {"gpts", "GPTs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        // Each case starts again from the same rows, so an entry stored by an earlier case cannot
        // cause a refusal in a later one.
        exec("DELETE FROM dictionary");
        addRow("gpt", "GPT");
        addRow("STRASSE", "Strasse");
        model.loadEntries();
        // Added elsewhere after the list was loaded: still counts.
        addRow("quill", "Quillora");
        model.setNewSpoken(c.spoken);
        model.setNewWritten(c.written);
        model.addEntry();
        // Three rows are there before the add: gpt, STRASSE and quill. A stored pair makes four.
        EXPECT_EQ(scalar("SELECT count(*) FROM dictionary"), c.stored ? "4" : "3");
        if (c.stored) {
            EXPECT_FALSE(model.errorMessage().has_value());
            EXPECT_EQ(model.newSpoken(), "");
            continue;
        }
        ASSERT_TRUE(model.errorMessage().has_value());
        // rfind with position 0 only looks at the start of the text, so this checks the prefix of
        // the message.
        EXPECT_EQ(model.errorMessage()->rfind("Failed to add entry: \"", 0), 0u) << *model.errorMessage();
        EXPECT_NE(model.errorMessage()->find("is already in the dictionary"), std::string::npos);
        // After a refusal the field holds the text as typed, not trimmed: "  Gpt " keeps its
        // spaces.
        EXPECT_EQ(model.newSpoken(), c.spoken);
        EXPECT_EQ(model.newWritten(), c.written);
    }
    // The last case left one quill row in the table, and the count must stay at 1 even though the
    // written form differs.
    model.setNewSpoken("quill");
    model.setNewWritten("Quill");
    model.addEntry();
    EXPECT_EQ(scalar("SELECT count(*) FROM dictionary WHERE spokenForm = 'quill'"), "1");
}

TEST_F(DictionarySettingsViewModelTests, FailedAddKeepsTheFieldsAndShowsWhy) {
    // Aborts every insert, so the pair passes the model's own checks and fails only in the
    // database.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON dictionary BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    model.setNewSpoken("gpt");
    model.setNewWritten("GPT");
    model.addEntry();
    ASSERT_TRUE(model.errorMessage().has_value());
    EXPECT_EQ(model.errorMessage()->rfind("Failed to add entry: ", 0), 0u) << *model.errorMessage();
    EXPECT_NE(model.errorMessage()->find("disk says no"), std::string::npos);
    EXPECT_EQ(model.newSpoken(), "gpt");
    EXPECT_EQ(model.newWritten(), "GPT");
}

TEST_F(DictionarySettingsViewModelTests, FailedLoadKeepsTheListAndOnlyASuccessfulAddClearsTheLine) {
    addRow("one", "1");
    model.loadEntries();
    // With the table gone under its name the load fails, while the row survives and can be brought
    // back by the second rename.
    exec("ALTER TABLE dictionary RENAME TO dictionary_away");
    model.loadEntries();
    ASSERT_TRUE(model.errorMessage().has_value());
    EXPECT_EQ(model.errorMessage()->rfind("Failed to load dictionary: ", 0), 0u) << *model.errorMessage();
    // The list from the last successful load stays; a failed one does not empty it.
    EXPECT_EQ(spokenForms(), (std::vector<std::string>{"one"}));

    exec("ALTER TABLE dictionary_away RENAME TO dictionary");
    model.loadEntries();
    EXPECT_TRUE(model.errorMessage().has_value()) << "a successful load leaves the line";
    model.setNewSpoken("two");
    model.setNewWritten("2");
    model.addEntry();
    EXPECT_FALSE(model.errorMessage().has_value());
    EXPECT_EQ(spokenForms(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(DictionarySettingsViewModelTests, RemoveSelectedDeletesThemAllAndReloads) {
    auto a = addRow("a", "A");
    auto b = addRow("b", "B");
    auto c = addRow("c", "C");
    auto d = addRow("d", "D");
    model.loadEntries();
    model.setSelection({a, c, d});
    EXPECT_TRUE(model.canRemove());
    model.removeSelected();
    EXPECT_TRUE(model.selection().empty());
    EXPECT_FALSE(model.errorMessage().has_value());
    EXPECT_EQ(spokenForms(), (std::vector<std::string>{"b"}));
    // group_concat joins all remaining ids, so equality with b alone shows that nothing else is
    // left.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM dictionary"), std::to_string(b));
}

TEST_F(DictionarySettingsViewModelTests, FailedRemovalStopsThereAndShowsWhatTheTableHolds) {
    auto a = addRow("a", "A");
    auto b = addRow("b", "B");
    auto c = addRow("c", "C");
    model.loadEntries();
    refuseDeletionOf(b);
    // The ids are kept in a set and so come in ascending order, a, b, c: the refusal hits the
    // second of three, with one deletion behind it and one still to come.
    model.setSelection({a, b, c});
    model.removeSelected();
    ASSERT_TRUE(model.errorMessage().has_value());
    EXPECT_EQ(model.errorMessage()->rfind("Failed to delete entry: ", 0), 0u) << *model.errorMessage();
    EXPECT_NE(model.errorMessage()->find("entry is locked"), std::string::npos);
    // The first is gone, the third was not tried, and the list says so.
    EXPECT_EQ(scalar("SELECT group_concat(spokenForm) FROM dictionary"), "b,c");
    EXPECT_EQ(spokenForms(), (std::vector<std::string>{"b", "c"}));
    // The deleted row has left the selection; the refused one and the untried one stay selected.
    EXPECT_EQ(model.selection(), (std::set<std::int64_t>{b, c}));
}

// A reload keeps selected only rows it still lists: rows deleted elsewhere (the privacy
// pane's "Clear Dictionary") leave no selection behind for "minus".
TEST_F(DictionarySettingsViewModelTests, ReloadDropsSelectedRowsThatAreGone) {
    auto a = addRow("a", "A");
    auto b = addRow("b", "B");
    model.loadEntries();
    model.setSelection({a, b});
    // Deleted through another store, so the model learns of it only by the load that follows.
    DictionaryStore(settings.database()).deleteEntry(a);
    model.loadEntries();
    EXPECT_EQ(model.selection(), (std::set<std::int64_t>{b}));
    DictionaryStore(settings.database()).deleteAll();
    model.loadEntries();
    EXPECT_TRUE(model.selection().empty());
    // Whether anything can be removed depends on the selection, which the reload has emptied.
    EXPECT_FALSE(model.canRemove());
}

}  // namespace
}  // namespace quillora
