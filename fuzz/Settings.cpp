// Stored settings values as another version (or a damaged file) may have left them in the
// settings table: every key gets a text of the input, then the settings manager loads them
// all from the database. Each setting falls back to its default when its text is unusable.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/SettingsStore.hpp"

namespace {

constexpr std::string_view keys[] = {
    quillora::SettingsManager::launchAtLoginKey,          quillora::SettingsManager::defaultLanguageKey,
    quillora::SettingsManager::doubleTapIntervalKey,      quillora::SettingsManager::fillerRemovalEnabledKey,
    quillora::SettingsManager::autoPunctuationEnabledKey, quillora::SettingsManager::selfCorrectionEnabledKey,
    quillora::SettingsManager::selectedMicrophoneUIDKey,  quillora::SettingsManager::hotkeyConfigKey,
    quillora::SettingsManager::dictationModeKey,          quillora::SettingsManager::volumeDuckingEnabledKey,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzzsupport::scratch();  // the database lives in the scratch's XDG_DATA_HOME
    auto parts = fuzzsupport::splitParts(data, size, std::size(keys));
    {
        quillora::SettingsStore store(std::make_shared<quillora::AppDatabase>());
        for (std::size_t i = 0; i < std::size(keys); ++i) store.set(std::string(keys[i]), parts[i]);
    }
    quillora::SettingsManager settings;
    fuzzsupport::require(std::isfinite(settings.doubleTapInterval()), "the loaded double-tap interval is not finite");
    fuzzsupport::require(settings.doubleTapInterval() >= quillora::SettingsManager::minimumDoubleTapInterval &&
                             settings.doubleTapInterval() <= quillora::SettingsManager::maximumDoubleTapInterval &&
                             settings.hotkeyConfig().doubleTapInterval == settings.doubleTapInterval(),
                         "the loaded double-tap interval is outside the offered ones");
    fuzzsupport::require(settings.defaultLanguage() == parts[1], "the stored language did not load as stored");
    (void)quillora::SettingsManager::parseDecimal(parts[2]);
    (void)settings.hotkeyConfig().displayName();
    return 0;
}
