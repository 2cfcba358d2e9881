#pragma once
// What the About window says: the product, its version and build as this build records
// them, what it is, who makes it and how to reach them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quillora::ui {

/// The application's information dictionary: keys to typed values, as a package describes
/// the program it holds.
using InformationValue = std::variant<std::string, std::int64_t, double, bool>;
using InformationDictionary = std::map<std::string, InformationValue, std::less<>>;

class AboutModel {
public:
    static constexpr std::string_view versionKey = "CFBundleShortVersionString";
    static constexpr std::string_view buildKey = "CFBundleVersion";
    static constexpr std::string_view fallbackVersion = "0.1.0";
    static constexpr std::string_view fallbackBuild = "1";

    static constexpr std::string_view symbolName = "mic.fill";
    static constexpr std::string_view productName = "Quillora";
    static constexpr std::string_view summary = "Privacy-first voice dictation for Linux";
    static constexpr std::string_view poweredByLabel = "Powered by";
    static constexpr std::string_view contactLabel = "Contact:";
    // The maker's addresses. A distributor replaces them with their own.
    static constexpr std::string_view websiteTitle = "quillora.example";
    static constexpr std::string_view websiteURL = "https://quillora.example";
    static constexpr std::string_view contactAddress = "hello@quillora.example";
    static constexpr std::string_view copyright = "\u00A9 2025 The Quillora authors";

    /// This build's dictionary: its version and build number.
    static InformationDictionary mainBundleInfo();

    /// Reads version and build once; a missing key or a value that is not text gives the fallback.
    explicit AboutModel(const InformationDictionary& info = mainBundleInfo());

    const std::string& version() const { return version_; }
    const std::string& build() const { return build_; }
    /// "Version 0.1.0 (1)".
    std::string versionLine() const;
    /// The address that opens a new message to the maker.
    static std::string contactURL() { return "mailto:" + std::string(contactAddress); }

private:
    std::string version_;
    std::string build_;
};

}  // namespace quillora::ui
