#pragma once
// What the dictionary pane shows and does: the entries of the personal dictionary, the
// selection, the two fields of a new pair and one error line. Main thread only; every
// store call runs synchronously on the database queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Quillora/Models/DictionaryEntry.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"

namespace quillora {

class DictionarySettingsViewModel {
public:
    static constexpr const char* emptyTitle = "No dictionary entries.";
    static constexpr const char* emptyHint = "Add custom terms to improve transcription accuracy.";
    static constexpr const char* spokenColumnTitle = "Spoken Form";
    static constexpr const char* writtenColumnTitle = "Written Form";
    static constexpr const char* categoryColumnTitle = "Category";
    static constexpr const char* spokenPlaceholder = "Spoken form";
    static constexpr const char* writtenPlaceholder = "Written form";
    static constexpr const char* loadFailurePrefix = "Failed to load dictionary: ";
    static constexpr const char* addFailurePrefix = "Failed to add entry: ";
    static constexpr const char* deleteFailurePrefix = "Failed to delete entry: ";
    /// What every entry added here is filed under.
    static constexpr const char* newEntryCategory = "general";
    static constexpr const char* newEntryLanguage = "en";

    explicit DictionarySettingsViewModel(std::shared_ptr<AppDatabase> database);

    const std::vector<DictionaryEntry>& entries() const { return entries_; }
    /// No entries loaded: the pane shows its empty state instead of the table.
    bool showsEmptyState() const { return entries_.empty(); }

    const std::set<std::int64_t>& selection() const { return selection_; }
    void setSelection(std::set<std::int64_t> ids) { selection_ = std::move(ids); }

    const std::string& newSpoken() const { return newSpoken_; }
    const std::string& newWritten() const { return newWritten_; }
    void setNewSpoken(std::string text) { newSpoken_ = std::move(text); }
    void setNewWritten(std::string text) { newWritten_ = std::move(text); }

    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    /// "plus" is enabled when both fields hold more than white space.
    bool canAdd() const;
    /// "minus" is enabled when something is selected.
    bool canRemove() const { return !selection_.empty(); }

    /// Replaces the entries with the table's rows and keeps selected only rows still listed.
    /// A failure keeps the old list and sets the error line; a success leaves the error line
    /// as it was.
    void loadEntries();
    /// Stores the pair, trimmed of surrounding white space, as "general"/"en". Success empties
    /// the fields, clears the error line and reloads; failure keeps the fields and sets the
    /// error line. A pair that is empty once trimmed is not stored, nor one whose spoken form
    /// the table already holds (ignoring case): that keeps the fields and says so.
    void addEntry();
    /// Deletes the selected entries one by one in identifier order, stopping at the first
    /// failure (earlier deletions stay done). Either way the list is reloaded, so it shows
    /// what the table holds; after a failure the selection keeps the entries still listed.
    void removeSelected();

private:
    DictionaryStore store_;
    std::vector<DictionaryEntry> entries_;
    std::set<std::int64_t> selection_;
    std::string newSpoken_;
    std::string newWritten_;
    std::optional<std::string> errorMessage_;
};

}  // namespace quillora
