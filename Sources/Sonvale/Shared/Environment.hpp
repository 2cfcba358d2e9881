#pragma once
// The one way the engine and the application read the process environment ("CI", hub
// tokens, proxies, registry URLs, XDG folders). Tests override single variables.

#include <optional>
#include <string>

namespace sonvale {

class Environment {
public:
    /// The variable's value: an override when one is set, else the process environment.
    static std::optional<std::string> get(const std::string& name);

    /// Overrides one variable for this process; nullopt makes it read as unset.
    static void setOverride(const std::string& name, std::optional<std::string> value);
    static void removeOverride(const std::string& name);
    static void clearOverrides();
};

/// Sets an override for the lifetime of the object, then restores the previous state.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadOverride_;
    std::optional<std::string> previous_;
};

}  // namespace sonvale
