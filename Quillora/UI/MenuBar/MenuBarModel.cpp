/*
 * Turns a snapshot of the application's state into the texts, symbols and rows to show. The
 * functions keep no state, so equal snapshots give equal results. content fills the window and
 * trayIcon the tray; both put the engine's load failure ahead of an error status, so the two
 * report the same cause.
 */
#include "Quillora/UI/MenuBar/MenuBarModel.hpp"

#include "Sonvale/Shared/NumberFormat.hpp"

namespace quillora::ui {

std::string MenuBarModel::automaticRowLabel(const std::optional<AudioDeviceManager::AudioDevice>& defaultDevice) {
    if (!defaultDevice) return "Auto-detect";
    return "Auto-detect (" + defaultDevice->name + ")";
}

// Languages share the "auto" marker with the microphone rows; any other code is shown unchanged.
std::string MenuBarModel::languageText(const std::string& currentLanguage) {
    return currentLanguage == automaticUID ? "Auto-detect" : currentLanguage;
}

std::string MenuBarModel::wordsText(int wordsToday) { return sonvale::formatString("%d words", wordsToday); }

std::string MenuBarModel::statusSymbolName(const DictationStatus& status) {
    switch (status.kind) {
        case DictationStatus::Kind::idle:
            return "mic";
        case DictationStatus::Kind::listening:
            return "mic.fill";
        case DictationStatus::Kind::processing:
            return "ellipsis.circle.fill";
        case DictationStatus::Kind::error:
            return "exclamationmark.triangle.fill";
    }
    // Reached only if kind holds a value outside the cases above.
    return "mic";
}

// The first match wins: a running dictation, the load failure, an error status, ready, load
// progress, starting. A load error counts only while the engine is not loaded, so one left in the
// snapshot after a successful load is ignored.
MenuBarModel::TrayIcon MenuBarModel::trayIcon(const MenuBarSnapshot& snapshot) {
    const std::string title = "Quillora";
    switch (snapshot.status.kind) {
        case DictationStatus::Kind::listening:
            return {statusSymbolName(snapshot.status), title + ": listening"};
        case DictationStatus::Kind::processing:
            return {statusSymbolName(snapshot.status), title + ": transcribing"};
        // Neither case settles the icon yet: the engine's state is looked at first, below.
        case DictationStatus::Kind::error:
        case DictationStatus::Kind::idle:
            break;
    }
    if (!snapshot.isEngineLoaded && snapshot.engineLoadError) {
        return {std::string(errorSymbolName), title + ": " + *snapshot.engineLoadError};
    }
    if (snapshot.status.isError()) return {std::string(errorSymbolName), title + ": " + snapshot.status.message};
    // Only an idle status gets this far, so the symbol is "mic".
    if (snapshot.isEngineLoaded) return {statusSymbolName(snapshot.status), title + ": ready"};
    if (snapshot.engineLoadProgress) {
        return {"ellipsis.circle.fill", title + ": " + snapshot.engineLoadProgress->text()};
    }
    return {"ellipsis.circle.fill", title + ": starting"};
}

MenuBarContent MenuBarModel::content(const MenuBarSnapshot& snapshot) {
    MenuBarContent result;
    result.headerSymbolName = "mic.fill";
    result.title = "Quillora";
    result.hotkeyBadge = snapshot.hotkeyDisplayName;
    // A refused dictation ("STT engine is not loaded") must not hide why the engine failed.
    if (!snapshot.isEngineLoaded && snapshot.engineLoadError) {
        result.errorMessage = snapshot.engineLoadError;
    } else if (snapshot.status.isError()) {
        result.errorMessage = snapshot.status.message;
    }
    result.hotkeyProblem = snapshot.hotkeyProblem;
    // One missing permission is enough to bring up the notice.
    result.showsPermissionNotice = !(snapshot.microphoneAuthorized && snapshot.accessibilityTrusted);

    result.modelLabel = "Model";
    result.modelName = "Parakeet TDT";
    result.engineLoaded = snapshot.isEngineLoaded;
    // Progress still present once the engine has loaded is not shown.
    if (!snapshot.isEngineLoaded && snapshot.engineLoadProgress) {
        result.engineProgressText = snapshot.engineLoadProgress->text();
    }
    result.languageLabel = "Language";
    result.languageText = languageText(snapshot.currentLanguage);

    result.microphoneLabel = "Microphone";
    const std::string automatic(automaticUID);
    // The selection is matched by uid alone. If the selected device is not among the listed ones,
    // no row is marked, not even the automatic one.
    result.microphoneRows.push_back(
        {automaticRowLabel(snapshot.defaultDevice), automatic, snapshot.selectedDeviceUID == automatic});
    for (const auto& device : snapshot.devices) {
        result.microphoneRows.push_back({device.name, device.uid, snapshot.selectedDeviceUID == device.uid});
    }

    result.usageSymbolName = "chart.bar.fill";
    result.usageLabel = "Today";
    result.wordsText = wordsText(snapshot.wordsToday);

    // The two closing flags are enabled and dismissesPanel. Only the update check can be disabled.
    // The order matters, as the divider falls between the second and third entries.
    result.actions = {
        {MenuAction::about, "About Quillora", "info.circle", std::nullopt, true, true},
        {MenuAction::checkForUpdates, "Check for Updates...", "arrow.triangle.2.circlepath", std::nullopt,
         snapshot.canCheckForUpdates, false},
        {MenuAction::settings, "Settings...", "gear", "Ctrl+,", true, true},
        {MenuAction::quit, "Quit Quillora", "power", "Ctrl+Q", true, false},
    };
    return result;
}

Point MenuBarModel::panelOrigin(const Rect& anchor, Size panel, const Rect& screenArea) {
    // Compares centres; an anchor exactly in the middle counts as lower. On a 1920 by 1080 area,
    // an icon 24 high at y 1050 has its centre at 1062, beyond 540, so a panel 400 high is wanted
    // at y 650. With the icon at x 1800, a panel 280 wide would reach 2080, and clampToArea brings
    // it back.
    const bool anchorInUpperHalf = anchor.y + anchor.height / 2 < screenArea.y + screenArea.height / 2;
    const Point wanted{anchor.x, anchorInUpperHalf ? anchor.bottom() : anchor.y - panel.height};
    return clampToArea(wanted, panel, screenArea);
}

}  // namespace quillora::ui
