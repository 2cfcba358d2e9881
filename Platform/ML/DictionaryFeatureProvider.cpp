#include "Platform/ML/DictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cassert>

namespace ml {

namespace {
bool nameLess(const DictionaryFeatureProvider::Entry& entry, std::string_view name) { return entry.first < name; }

// Feature names are short: compared byte by byte in place, without a call to memcmp, which
// costs a prediction of a small model more than the comparison itself.
bool sameName(const std::string& entry, std::string_view name) {
    if (entry.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (entry[i] != name[i]) return false;
    }
    return true;
}
}  // namespace

DictionaryFeatureProvider::DictionaryFeatureProvider(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& entry : entries) set(entry.first, entry.second);
}

DictionaryFeatureProvider::DictionaryFeatureProvider(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Of entries with one name, the last given wins.
    std::vector<Entry> unique;
    unique.reserve(entries_.size());
    for (auto& entry : entries_) {
        if (!unique.empty() && unique.back().first == entry.first) {
            unique.back().second = std::move(entry.second);
        } else {
            unique.push_back(std::move(entry));
        }
    }
    entries_ = std::move(unique);
}

DictionaryFeatureProvider::DictionaryFeatureProvider(const std::map<std::string, FeatureValue>& dictionary)
    : entries_(dictionary.begin(), dictionary.end()) {}

DictionaryFeatureProvider DictionaryFeatureProvider::fromSortedEntries(std::vector<Entry> entries) {
    assert(std::adjacent_find(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
               return !(a.first < b.first);
           }) == entries.end());
    DictionaryFeatureProvider provider;
    provider.entries_ = std::move(entries);
    return provider;
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    if (const auto* value = find(name)) return *value;
    return std::nullopt;
}

const FeatureValue* DictionaryFeatureProvider::find(std::string_view name) const {
    // A model's few inputs: a scan that compares lengths first beats a binary search.
    constexpr std::size_t scanLimit = 8;
    if (entries_.size() <= scanLimit) {
        for (const Entry& entry : entries_) {
            if (sameName(entry.first, name)) return &entry.second;
        }
        return nullptr;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name, nameLess);
    if (it == entries_.end() || it->first != name) return nullptr;
    return &it->second;
}

const FeatureValue* DictionaryFeatureProvider::findNear(std::string_view name, std::size_t expectedPosition) const {
    if (expectedPosition < entries_.size()) {
        const Entry& entry = entries_[expectedPosition];
        if (sameName(entry.first, name)) return &entry.second;
    }
    return find(name);
}

std::optional<MultiArray> DictionaryFeatureProvider::multiArray(std::string_view name) const {
    if (const auto* value = find(name)) return value->multiArrayValue();
    return std::nullopt;
}

void DictionaryFeatureProvider::set(std::string name, FeatureValue value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(name), nameLess);
    if (it != entries_.end() && it->first == name) {
        it->second = std::move(value);
    } else {
        entries_.insert(it, Entry(std::move(name), std::move(value)));
    }
}

}  // namespace ml
