/*
 * Gives tests a keyboard whose events go into a list in the order posted, so keys, directions and
 * flags can be checked afterwards. With the switch off, creation yields nullopt and a reason is
 * given, while posting still records.
 */
#pragma once

#include <vector>

#include "Platform/Desktop/SyntheticKeyboard.hpp"

namespace desktop {

/// Records the events posted; can be told that events cannot be made.
class FakeSyntheticKeyboard : public SyntheticKeyboard {
public:
    bool canCreateEvents = true;
    std::vector<SyntheticKeyEvent> posted;

    std::optional<SyntheticKeyEvent> createKeyboardEvent(uint16_t keyCode, bool keyDown) override {
        if (!canCreateEvents) return std::nullopt;
        return SyntheticKeyEvent{keyCode, keyDown, 0};
    }
    void post(const SyntheticKeyEvent& event) override { posted.push_back(event); }
    std::optional<std::string> unavailableReason() const override {
        if (canCreateEvents) return std::nullopt;
        return std::string("fake keyboard switched off");
    }
};

}  // namespace desktop
