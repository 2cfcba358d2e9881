/*
 * Maps program names to factories behind a reader-writer lock: changes take it exclusively,
 * lookups share it. Lookups return copies, so callers hold no reference into the table once the
 * lock is released.
 */
#include "Platform/ML/ProgramRegistry.hpp"

#include <algorithm>

namespace ml {

ProgramRegistry& ProgramRegistry::shared() {
    static ProgramRegistry registry;
    return registry;
}

void ProgramRegistry::registerProgram(std::string name, ProgramFunction function,
                                      std::optional<ModelDescription> interface) {
    // Wraps the plain function in a factory that ignores its setup and gives each loaded model a
    // copy of it.
    registerProgramFactory(
        std::move(name), [function = std::move(function)](const ProgramSetup&) { return function; },
        std::move(interface));
}

void ProgramRegistry::registerProgramFactory(std::string name, ProgramFactory factory,
                                             std::optional<ModelDescription> interface) {
    std::unique_lock lock(mutex_);
    entries_[std::move(name)] = Entry{std::move(factory), std::move(interface)};
}

bool ProgramRegistry::unregisterProgram(std::string_view name) {
    std::unique_lock lock(mutex_);
    return entries_.erase(std::string(name)) > 0;
}

bool ProgramRegistry::contains(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return entries_.count(std::string(name)) > 0;
}

std::optional<ProgramRegistry::Entry> ProgramRegistry::entry(std::string_view name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    // The copy lets a caller run the factory without the lock, even if the entry is replaced or
    // removed meanwhile.
    return it->second;
}

std::vector<std::string> ProgramRegistry::programNames() const {
    std::vector<std::string> names;
    {
        std::shared_lock lock(mutex_);
        for (const auto& entry : entries_) names.push_back(entry.first);
    }
    // The hash map has no useful order; sorting the local copy needs no lock.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ml
