/*
 * Holds the texts of the privacy pane and carries out the two removals. A request sets alert_,
 * alertContent() gives the wording for it, and confirmAlert() acts on it and resets it. The result
 * of a removal is left in errorMessage_, empty after a success.
 */
#include "Quillora/UI/Settings/PrivacySettingsViewModel.hpp"

#include <exception>

namespace quillora {

// Both stores work on the same database. The pointer is passed to each without std::move, since
// moving it into the first could leave the second with an empty one.
PrivacySettingsViewModel::PrivacySettingsViewModel(std::shared_ptr<AppDatabase> database)
    : usageStats_(database), dictionary_(database) {}

// Built on the first call and shared afterwards, so the returned reference stays valid while the
// program runs.
const std::vector<PrivacySettingsViewModel::Section>& PrivacySettingsViewModel::sections() {
    // What the application really does: it reaches the network for the one-time model
    // download and for update checks, and keeps statistics of dictations, never their text.
    static const std::vector<Section> list = {
        {"Privacy Guarantee",
         {
             {"lock.shield.fill", "All data stays on your device",
              "Audio and text are processed entirely on-device using local models."},
             {"arrow.triangle.2.circlepath", "Network: model download and updates only",
              "Quillora connects only to download the speech models once and to check for updates. "
              "No telemetry or analytics."},
         }},
        {"Data Storage",
         {
             {"waveform", "Audio: never stored", "Audio buffers are processed in memory and immediately discarded."},
             {"doc.text", "Transcriptions: not stored",
              "Only usage statistics are kept (word counts, durations, the app dictated into), in a local SQLite "
              "database on this computer."},
             {"book", "Dictionary: stored locally", "Custom terms are kept in the same local database."},
         }},
    };
    return list;
}

PrivacySettingsViewModel::AlertContent PrivacySettingsViewModel::alertContent(Alert alert) {
    switch (alert) {
        case Alert::clearStats:
            return {"Clear Usage Statistics?",
                    "This will permanently remove all usage statistics. This action cannot be undone.", "Cancel",
                    "Clear"};
        case Alert::clearDictionary:
            return {"Clear Dictionary?",
                    "This will permanently remove all custom dictionary entries. This action cannot be undone.",
                    "Cancel", "Clear"};
        // No confirmation pending gives content with four empty strings, so a caller should ask
        // only while an alert is set.
        case Alert::none:
            break;
    }
    return {};
}

void PrivacySettingsViewModel::confirmAlert() {
    // The request is copied and reset before the removal starts, so the alert counts as closed
    // even when a store throws. The copy then decides which store to empty and which failure
    // prefix to use.
    Alert confirmed = alert_;
    alert_ = Alert::none;
    try {
        if (confirmed == Alert::clearStats) {
            usageStats_.deleteAll();
        } else if (confirmed == Alert::clearDictionary) {
            dictionary_.deleteAll();
        } else {
            // Without a pending request nothing is removed, and an earlier error message stays in
            // place.
            return;
        }
        errorMessage_.reset();
    } catch (const std::exception& error) {
        // The prefix names the removal that failed and the exception adds the reason: a dictionary
        // error "disk full" becomes "Failed to clear dictionary: disk full".
        errorMessage_ = std::string(confirmed == Alert::clearStats ? clearStatsFailurePrefix
                                                                   : clearDictionaryFailurePrefix) +
                        error.what();
    }
}

}  // namespace quillora
