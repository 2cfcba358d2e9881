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

    explicit ModelSettingsViewModel(const AppState& appState) : appState_(appState) {}

    /// The six label-value rows of "Engine Details".
    static const std::vector<Detail>& engineDetails();

    bool isEngineLoaded() const { return appState_.isEngineLoaded(); }
    StatusColor statusColor() const { return isEngineLoaded() ? StatusColor::green : StatusColor::red; }
    /// "Loaded"; while a load runs, how far it is ("Downloading models: 42 %"); else "Not loaded".
    std::string statusText() const;
    /// Why the engine is not loaded, when its last load failed: the whole text, kept until a
    /// load succeeds whatever happens to the dictation status meanwhile.
    std::optional<std::string> statusDetail() const;

private:
    const AppState& appState_;
};

}  // namespace quillora
