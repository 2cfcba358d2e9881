#pragma once
// What the privacy pane shows and does: fixed statements about how audio, text and the
// dictionary are handled, and two removals (all usage statistics, the whole dictionary),
// each behind a confirmation. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"
#include "Quillora/Storage/UsageStatsStore.hpp"

namespace quillora {

class PrivacySettingsViewModel {
public:
    struct Row {
        std::string icon;  // symbol name
        std::string title;
        std::string detail;
    };
    struct Section {
        std::string title;
        std::vector<Row> rows;
    };
    enum class Alert { none, clearStats, clearDictionary };
    struct AlertContent {
        std::string title;
        std::string message;
        std::string cancelTitle;
        std::string confirmTitle;  // destructive
    };

    static constexpr const char* clearSectionTitle = "Clear Data";
    static constexpr const char* clearStatsTitle = "Clear Usage Statistics";
    static constexpr const char* clearDictionaryTitle = "Clear Dictionary";
    static constexpr const char* clearStatsFailurePrefix = "Failed to clear usage statistics: ";
    static constexpr const char* clearDictionaryFailurePrefix = "Failed to clear dictionary: ";

    explicit PrivacySettingsViewModel(std::shared_ptr<AppDatabase> database);

    /// "Privacy Guarantee" and "Data Storage", with their rows; the texts never change.
    static const std::vector<Section>& sections();
    static AlertContent alertContent(Alert alert);

    /// The confirmation shown, if any.
    Alert alert() const { return alert_; }
    bool showClearStatsAlert() const { return alert_ == Alert::clearStats; }
    bool showClearDictionaryAlert() const { return alert_ == Alert::clearDictionary; }

    /// The "Clear ..." buttons only ask; nothing is removed until the alert is confirmed.
    void requestClearStats() { alert_ = Alert::clearStats; }
    void requestClearDictionary() { alert_ = Alert::clearDictionary; }
    /// "Cancel", or the alert closed any other way: nothing changes.
    void cancelAlert() { alert_ = Alert::none; }
    /// "Clear": closes the alert and removes every row of its table in one transaction.
    /// A failure removes nothing and shows the error line; a success clears it.
    void confirmAlert();

    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

private:
    UsageStatsStore usageStats_;
    DictionaryStore dictionary_;
    Alert alert_ = Alert::none;
    std::optional<std::string> errorMessage_;
};

}  // namespace quillora
