// Stored hotkey texts ("<keyCode>:<modifiers>"): read back into a configuration, whose stored
// text and display name are made again. What reads must write the same configuration back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = quillora::HotkeyConfig::fromSerialized(text);
    if (!config) return 0;
    (void)config->displayName();
    auto again = quillora::HotkeyConfig::fromSerialized(config->serialized());
    fuzzsupport::require(again.has_value() && *again == *config, "a stored hotkey does not read back the same");
    return 0;
}
