#pragma once

#include "Platform/Desktop/TerminalKeystroke.hpp"

namespace desktop {

/// Counts the keystrokes and answers with the failure the test sets (nullopt: sent).
class FakeTerminalKeystroke : public TerminalKeystroke {
public:
    std::optional<std::string> failure;
    int sent = 0;

    std::optional<std::string> sendPasteKeystroke() override {
        if (failure) return failure;
        ++sent;
        return std::nullopt;
    }
};

}  // namespace desktop
