/*
 * Turns two permission flags and optional notes into plain display content, without touching any
 * widget. content() builds both rows through row(), which leaves out button and note once a
 * permission is granted.
 */
#include "Quillora/UI/PermissionAlertModel.hpp"

namespace quillora::ui {

namespace {

PermissionRowContent row(std::string_view title, bool granted, std::optional<std::string> note) {
    PermissionRowContent result;
    result.title = std::string(title);
    result.granted = granted;
    result.symbolName =
        std::string(granted ? PermissionAlertModel::grantedSymbolName : PermissionAlertModel::missingSymbolName);
    // A note left over from an earlier failed attempt is dropped here once the flag is true, so
    // callers need not clear it.
    if (!granted) {
        result.buttonTitle = PermissionAlertModel::buttonTitle(title);
        result.note = std::move(note);
    }
    return result;
}

}  // namespace

std::string PermissionAlertModel::buttonTitle(std::string_view rowTitle) {
    // Compares against the title constant, so row titles must come from there for the microphone
    // to get its own button.
    return rowTitle == microphoneTitle ? "Request" : "Open Settings";
}

PermissionAlertContent PermissionAlertModel::content(bool microphoneGranted, bool accessibilityGranted,
                                                     std::optional<std::string> microphoneNote,
                                                     std::optional<std::string> accessibilityNote) {
    PermissionAlertContent result;
    result.headerSymbolName = std::string(headerSymbolName);
    result.header = std::string(header);
    result.rows.push_back(row(microphoneTitle, microphoneGranted, std::move(microphoneNote)));
    result.rows.push_back(row(accessibilityTitle, accessibilityGranted, std::move(accessibilityNote)));
    // One missing permission is enough for the footer; with both granted it stays unset.
    if (!(microphoneGranted && accessibilityGranted)) result.footer = std::string(footer);
    return result;
}

}  // namespace quillora::ui
