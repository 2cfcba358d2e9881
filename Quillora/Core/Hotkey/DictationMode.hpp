#pragma once
// How the hotkey drives a dictation. Kept apart from HotkeyManager so that the settings can
// store and load the mode without pulling in the event handling.

namespace quillora {

enum class DictationMode {
    pushToTalk,  // hold the hotkey longer than the double-tap interval; release ends it
    toggleMode,  // double-tap starts at once; the release of the second press ends it
};

}  // namespace quillora
