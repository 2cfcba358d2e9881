/*
 * Version and build travel through a dictionary keyed like a bundle's, so the constructor reads
 * this build's values and a caller's own in the same way.
 */
#include "Quillora/UI/AboutModel.hpp"

#include "Quillora/App/SoftwareUpdater.hpp"

#ifndef QUILLORA_BUILD_NUMBER
// It must be a string literal, as it initialises a std::string below.
#define QUILLORA_BUILD_NUMBER "1"
#endif

namespace quillora::ui {

namespace {

std::string textValue(const InformationDictionary& info, std::string_view key, std::string_view fallback) {
    auto found = info.find(key);
    if (found == info.end()) return std::string(fallback);
    // A value of another type, such as the integer 7, gives the fallback instead of throwing.
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::string(fallback);
}

}  // namespace

InformationDictionary AboutModel::mainBundleInfo() {
    InformationDictionary info;
    const std::string version = SoftwareUpdater::currentVersion();
    // An empty version is left out because textValue would return it as found; a missing key gives
    // the fallback.
    if (!version.empty()) info.emplace(std::string(versionKey), version);
    info.emplace(std::string(buildKey), std::string(QUILLORA_BUILD_NUMBER));
    return info;
}

AboutModel::AboutModel(const InformationDictionary& info)
    : version_(textValue(info, versionKey, fallbackVersion)), build_(textValue(info, buildKey, fallbackBuild)) {}

std::string AboutModel::versionLine() const { return "Version " + version_ + " (" + build_ + ")"; }

}  // namespace quillora::ui
