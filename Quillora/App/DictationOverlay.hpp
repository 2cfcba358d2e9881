#pragma once
// The small floating window the dictation controller shows while the user dictates. The
// interface builds it (a frameless, always-on-top window bound to the application state);
// the controller only shows and hides it.

namespace quillora {

class DictationOverlay {
public:
    virtual ~DictationOverlay() = default;

    /// Shows the overlay near the mouse pointer; nothing when it is already shown.
    virtual void show() = 0;
    /// Closes the overlay when it is shown, so that the next show() places it anew.
    virtual void hide() = 0;
};

}  // namespace quillora
