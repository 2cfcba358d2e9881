#pragma once
// Application-wide notifications that have no single sender the receiver could know,
// delivered as Qt signals of one process-wide object (main thread).

#include <QObject>

namespace quillora {

class NotificationCenter : public QObject {
    Q_OBJECT

public:
    static NotificationCenter& shared();

signals:
    /// The hotkey settings stored a new hotkey configuration or dictation mode; the
    /// dictation controller reloads the hotkey when it arrives.
    void hotkeyConfigDidChange();

private:
    NotificationCenter() = default;
};

}  // namespace quillora
