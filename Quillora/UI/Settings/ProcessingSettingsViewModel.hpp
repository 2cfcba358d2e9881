#pragma once
// What the processing pane shows and does: four switches bound to settings, each with its
// caption. Main thread only.

#include <cstddef>
#include <string>
#include <vector>

#include "Quillora/App/SettingsManager.hpp"

namespace quillora {

class ProcessingSettingsViewModel {
public:
    struct Toggle {
        std::string section;  // "Text Processing" or "Audio"
        std::string label;
        std::string caption;
        bool (SettingsManager::*get)() const;
        void (SettingsManager::*set)(bool);
    };

    static constexpr const char* textProcessingSectionTitle = "Text Processing";
    static constexpr const char* audioSectionTitle = "Audio";

    explicit ProcessingSettingsViewModel(SettingsManager& settings) : settings_(settings) {}

    /// The switches in the order shown: the three stages, then volume ducking.
    static const std::vector<Toggle>& toggles();

    bool isOn(std::size_t index) const;
    /// Stores the value; nothing else (no announcement, no confirmation).
    void setOn(std::size_t index, bool on);

private:
    SettingsManager& settings_;
};

}  // namespace quillora
