/*
 * Supplies the fixed engine rows and turns the load state, progress and error of the application
 * state into status text. Nothing is cached, so each call gives the state of that moment.
 */
#include "Quillora/UI/Settings/ModelSettingsViewModel.hpp"

namespace quillora {

const std::vector<ModelSettingsViewModel::Detail>& ModelSettingsViewModel::engineDetails() {
    // The models run in the application's own runtime on the processor.
    static const std::vector<Detail> rows = {
        {"Model:", "Parakeet TDT 0.6B v3"},
        {"Parameters:", "600M"},
        {"Acceleration:", "CPU (on-device model runtime)"},
        {"Languages:", "25 European languages (auto-detect)"},
        {"Memory:", "~1\u20132 GB"},
        {"Latency:", "< 100 ms"},
    };
    return rows;
}

// The order ranks the answers: loaded wins over any progress still present, and progress wins over
// "Not loaded".
std::string ModelSettingsViewModel::statusText() const {
    if (isEngineLoaded()) return loadedText;
    if (const auto& progress = appState_.engineLoadProgress()) return progress->text();
    return notLoadedText;
}

// An error still held by the application state is not shown once the engine is loaded.
std::optional<std::string> ModelSettingsViewModel::statusDetail() const {
    if (isEngineLoaded()) return std::nullopt;
    return appState_.engineLoadError();
}

}  // namespace quillora
