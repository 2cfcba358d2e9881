#pragma once
// What the model pane shows: fixed facts about the speech engine and whether it has
// loaded, followed live from the application state. It changes nothing.

#include <optional>
#include <string>
#include <vector>

#include "Quillora/App/AppState.hpp"

namespace quillora {

class ModelSettingsViewModel {
public:
    struct Detail {
        std::string label;
        std::string value;
    };
    enum class StatusColor { green, red };

    static constexpr const char* detailsSectionTitle = "Engine Details";
    static constexpr const char* statusSectionTitle = "Status";
    static constexpr const char* engineLabel = "Engine:";
    static constexpr const char* loadedText = "Loaded";
    static constexpr const char* notLoadedText = "Not loaded";
    /// How the application core begins the status of a failed engine load.
    static constexpr const char* loadFailurePrefix = "Failed to load STT engine: ";

    explicit ModelSettingsViewModel(const AppState& appState) : appState_(appState) {}

    /// The six label-value rows of "Engine Details".
    static const std::vector<Detail>& engineDetails();

    bool isEngineLoaded() const { return appState_.isEngineLoaded(); }
    StatusColor statusColor() const { return isEngineLoaded() ? StatusColor::green : StatusColor::red; }
    std::string statusText() const { return isEngineLoaded() ? loadedText : notLoadedText; }
    /// Why the engine is not loaded, when its loading failed: the status's error text.
    std::optional<std::string> statusDetail() const;

private:
    const AppState& appState_;
};

}  // namespace quillora
