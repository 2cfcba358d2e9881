#pragma once
// The hotkey recorder's key filter: while a recording runs it is installed on the whole
// application, turns each key event into the stored key numbering (through the keysym
// table the hotkey monitor uses) and hands it to the view model, which says whether the
// event is swallowed. Outside a recording it is not installed, so no key is intercepted.

#include <QObject>
#include <Qt>
#include <cstdint>
#include <optional>

namespace quillora {

class HotkeySettingsViewModel;

class HotkeyRecorder : public QObject {
    Q_OBJECT

public:
    /// Follows the view model's recordings; the model must outlive the recorder.
    explicit HotkeyRecorder(HotkeySettingsViewModel& model, QObject* parent = nullptr);
    ~HotkeyRecorder() override;

    bool isInstalled() const { return installed_; }

    /// The stored key code of an X11 keysym. A keysym that Shift produced (the capital
    /// letter, "!" on the 1 key of a US layout) counts as its unshifted key, so that
    /// Shift+K is the K key with Shift held. Nothing for a key the table does not know.
    static std::optional<std::uint16_t> storedKeyCode(unsigned long keysym);
    /// The stored modifier bits of Qt's modifiers: Shift, Control, Alt (option) and Meta
    /// (the Super key, command).
    static std::uint64_t modifierFlags(Qt::KeyboardModifiers modifiers);

signals:
    /// The filter was installed (a recording started) or removed (it ended).
    void recordingChanged(bool recording);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setInstalled(bool installed);

    HotkeySettingsViewModel& model_;
    bool installed_ = false;
};

}  // namespace quillora
