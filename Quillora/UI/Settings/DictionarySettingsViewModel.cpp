#include "Quillora/UI/Settings/DictionarySettingsViewModel.hpp"

#include <exception>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Utf16.hpp"

namespace quillora {
namespace {

std::string trimmed(const std::string& value) {
    return std::string(text::trimming(value, text::CharacterSet::whitespacesAndNewlines()));
}

// Spoken forms as the dictionary stage tells them apart: it matches them ignoring case.
std::u16string matchKey(const std::string& spokenForm) { return text::foldedCase(text::toUtf16(trimmed(spokenForm))); }

}  // namespace

DictionarySettingsViewModel::DictionarySettingsViewModel(std::shared_ptr<AppDatabase> database)
    : store_(std::move(database)) {}

bool DictionarySettingsViewModel::canAdd() const { return !trimmed(newSpoken_).empty() && !trimmed(newWritten_).empty(); }

void DictionarySettingsViewModel::loadEntries() {
    try {
        entries_ = store_.fetchAll();
    } catch (const std::exception& error) {
        errorMessage_ = std::string(loadFailurePrefix) + error.what();
        return;
    }
    // Rows removed elsewhere meanwhile (the privacy pane clears the dictionary) leave the
    // selection: "minus" would stay enabled for rows no longer shown.
    std::set<std::int64_t> listed;
    for (const auto& entry : entries_) {
        if (entry.id && selection_.count(*entry.id)) listed.insert(*entry.id);
    }
    selection_ = std::move(listed);
}

void DictionarySettingsViewModel::addEntry() {
    // A form of only spaces would be stored and then match at every word boundary (spoken)
    // or replace words by nothing (written).
    std::string spoken = trimmed(newSpoken_);
    std::string written = trimmed(newWritten_);
    if (spoken.empty() || written.empty()) return;
    try {
        // The dictionary stage applies the entries in table order, so a second entry for a
        // spoken form already listed (in any case) would be shown but never used. The table
        // is read again: entries may have been added since the list was loaded.
        const std::u16string key = matchKey(spoken);
        for (const auto& entry : store_.fetchAll()) {
            if (matchKey(entry.spokenForm) != key) continue;
            errorMessage_ = std::string(addFailurePrefix) + "\"" + entry.spokenForm + "\" is already in the dictionary.";
            return;
        }
        store_.add(spoken, written, newEntryCategory, newEntryLanguage);
    } catch (const std::exception& error) {
        errorMessage_ = std::string(addFailurePrefix) + error.what();
        return;
    }
    newSpoken_.clear();
    newWritten_.clear();
    errorMessage_.reset();
    loadEntries();
}

void DictionarySettingsViewModel::removeSelected() {
    for (std::int64_t id : selection_) {
        try {
            store_.deleteEntry(id);
        } catch (const std::exception& error) {
            std::string message = std::string(deleteFailurePrefix) + error.what();
            // Entries deleted before the failure are gone from the table: show the table as
            // it is, and keep selected only what is still there. The deletion's failure is
            // the line the user needs, whatever the reload says.
            loadEntries();
            errorMessage_ = std::move(message);
            return;
        }
    }
    selection_.clear();
    errorMessage_.reset();
    loadEntries();
}

}  // namespace quillora
