/*
 * Looks variables up in a process-wide table of overrides before asking the process environment.
 * The setters and ScopedEnvironment change only that table, under one mutex, and never the real
 * environment.
 */
#include "Sonvale/Shared/Environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

namespace sonvale {
namespace {

struct Overrides {
    // A name stored with nullopt reads as unset, whereas a missing name falls through to getenv().
    std::mutex mutex;  // guards values
    std::map<std::string, std::optional<std::string>> values;
};

Overrides& overrides() {
    // Created on first use, so lookups made during static initialisation already find it.
    static Overrides o;
    return o;
}

}  // namespace

std::optional<std::string> Environment::get(const std::string& name) {
    {
        std::lock_guard lock(overrides().mutex);
        auto it = overrides().values.find(name);
        if (it != overrides().values.end()) return it->second;
    }
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

void Environment::setOverride(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(overrides().mutex);
    overrides().values[name] = std::move(value);
}

void Environment::removeOverride(const std::string& name) {
    std::lock_guard lock(overrides().mutex);
    overrides().values.erase(name);
}

void Environment::clearOverrides() {
    std::lock_guard lock(overrides().mutex);
    overrides().values.clear();
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    std::lock_guard lock(overrides().mutex);
    auto it = overrides().values.find(name_);
    hadOverride_ = it != overrides().values.end();
    if (hadOverride_) previous_ = it->second;
    overrides().values[name_] = std::move(value);
}

// Puts back the state saved at construction, so objects overriding the same name must end in
// reverse order of creation.
ScopedEnvironment::~ScopedEnvironment() {
    std::lock_guard lock(overrides().mutex);
    if (hadOverride_) overrides().values[name_] = previous_;
    else overrides().values.erase(name_);
}

}  // namespace sonvale
