#pragma once
// What the permission notice shows for a pair of permission flags: the header, one row per
// permission with its mark and, when missing, its button, and the footer while any is
// missing. On this desktop a missing permission may also carry a note saying what to turn on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ui {

struct PermissionRowContent {
    std::string title;
    bool granted = false;
    std::string symbolName;                  // "checkmark.circle.fill" (green) or "xmark.circle.fill" (red)
    std::optional<std::string> buttonTitle;  // only while the permission is missing
    std::optional<std::string> note;         // what to do, after the button could not help

    bool operator==(const PermissionRowContent&) const = default;
};

struct PermissionAlertContent {
    std::string headerSymbolName;
    std::string header;
    std::vector<PermissionRowContent> rows;  // microphone, then accessibility
    std::optional<std::string> footer;       // while either permission is missing

    bool operator==(const PermissionAlertContent&) const = default;
};

struct PermissionAlertModel {
    static constexpr std::string_view headerSymbolName = "exclamationmark.triangle.fill";
    static constexpr std::string_view header = "Permissions Required";
    static constexpr std::string_view microphoneTitle = "Microphone Access";
    static constexpr std::string_view accessibilityTitle = "Accessibility";
    static constexpr std::string_view grantedSymbolName = "checkmark.circle.fill";
    static constexpr std::string_view missingSymbolName = "xmark.circle.fill";
    static constexpr std::string_view footer =
        "Quillora needs these permissions to capture audio and insert text into other apps.";
    /// Shown under the microphone row after a request found no microphone.
    static constexpr std::string_view microphoneNote =
        "No audio server with a microphone answered. Start PipeWire or PulseAudio and connect a microphone.";

    /// "Request" for the microphone row, "Open Settings" for any other.
    static std::string buttonTitle(std::string_view rowTitle);

    /// Notes are shown only on rows whose permission is still missing.
    static PermissionAlertContent content(bool microphoneGranted, bool accessibilityGranted,
                                          std::optional<std::string> microphoneNote = std::nullopt,
                                          std::optional<std::string> accessibilityNote = std::nullopt);
};

}  // namespace quillora::ui
