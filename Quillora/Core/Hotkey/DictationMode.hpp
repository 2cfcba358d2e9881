#pragma once
// How the hotkey drives a dictation. Kept apart from the hotkey manager so that the
// settings can store the mode without pulling in the keyboard monitoring.

namespace quillora {

enum class DictationMode {
    pushToTalk,  // hold the key: dictation runs while it is held
    toggleMode,  // double-tap the key: dictation starts at once, its release ends it
};

}  // namespace quillora
