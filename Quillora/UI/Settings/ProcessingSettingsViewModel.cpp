/*
 * Describes each switch as data, its texts together with the getter and setter of its setting, so
 * that isOn() and setOn() need no case for each one. A new entry also needs its change signal
 * connected in the view, or the box will not follow changes made elsewhere.
 */
#include "Quillora/UI/Settings/ProcessingSettingsViewModel.hpp"

namespace quillora {

// The position in this list is the index that isOn() and setOn() take, so reordering it moves the
// switches too.
const std::vector<ProcessingSettingsViewModel::Toggle>& ProcessingSettingsViewModel::toggles() {
    static const std::vector<Toggle> list = {
        {textProcessingSectionTitle, "Remove filler words", "Strips um, uh, like, you know, and similar filler words.",
         &SettingsManager::fillerRemovalEnabled, &SettingsManager::setFillerRemovalEnabled},
        {textProcessingSectionTitle, "Auto-punctuation",
         "Converts spoken commands such as \"period\", \"comma\", and \"question mark\" into punctuation.",
         &SettingsManager::autoPunctuationEnabled, &SettingsManager::setAutoPunctuationEnabled},
        {textProcessingSectionTitle, "Self-correction detection",
         "Detects phrases like \"actually\", \"wait\", and \"I mean\" to replace the preceding clause.",
         &SettingsManager::selfCorrectionEnabled, &SettingsManager::setSelfCorrectionEnabled},
        {audioSectionTitle, "Lower volume during dictation",
         "Automatically reduces system output volume while recording to avoid feedback and interference.",
         &SettingsManager::volumeDuckingEnabled, &SettingsManager::setVolumeDuckingEnabled},
    };
    return list;
}

// Index 3 reads the volume ducking setting; index 4 is past the end and gives false.
bool ProcessingSettingsViewModel::isOn(std::size_t index) const {
    if (index >= toggles().size()) return false;
    return (settings_.*toggles()[index].get)();
}

// An index past the end is ignored and no setting changes.
void ProcessingSettingsViewModel::setOn(std::size_t index, bool on) {
    if (index >= toggles().size()) return;
    (settings_.*toggles()[index].set)(on);
}

}  // namespace quillora
