#pragma once
// The notice that tells the user which of the two permissions dictation needs are missing,
// with a button for each missing one. It asks for the real state each time it is shown.

#include <QWidget>
#include <optional>
#include <string>

#include "Quillora/UI/PermissionAlertModel.hpp"
#include "Quillora/UI/PermissionServices.hpp"

class QVBoxLayout;

namespace quillora::ui {

class PermissionAlertView : public QWidget {
    Q_OBJECT

public:
    /// The services must outlive the view. The flags are what the view shows until it is
    /// first shown (the menu makes it with both false).
    explicit PermissionAlertView(PermissionServices& services, bool microphoneGranted = false,
                                 bool accessibilityGranted = false, QWidget* parent = nullptr);

    bool microphoneGranted() const { return microphoneGranted_; }
    bool accessibilityGranted() const { return accessibilityGranted_; }
    /// What the view shows now.
    PermissionAlertContent content() const;

    /// Replaces both flags with the real state.
    void checkPermissions();
    /// Asks for the microphone again; the row follows the answer when it arrives.
    void requestMicrophoneAccess();
    /// Opens the desktop's accessibility settings. The flag is not re-checked: it changes
    /// the next time the view is shown.
    void openAccessibilitySettings();

signals:
    /// A flag changed (after a check or a request's answer).
    void permissionsChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setFlags(bool microphone, bool accessibility);
    void rebuild();

    PermissionServices& services_;
    bool microphoneGranted_;
    bool accessibilityGranted_;
    std::optional<std::string> microphoneNote_;
    std::optional<std::string> accessibilityNote_;
    QVBoxLayout* layout_;
};

}  // namespace quillora::ui
