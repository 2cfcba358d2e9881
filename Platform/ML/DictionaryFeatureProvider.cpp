/*
 * Keeps named feature values in one vector, sorted by name and without duplicates, and answers
 * lookups from it. The constructors and set() establish that order, while fromSortedEntries relies
 * on its caller for it; the binary searches give wrong answers without it. Small dictionaries are
 * scanned instead, and findNear tries one expected position before it falls back to find. Both
 * lend pointers into the vector, which an insertion by set() can leave dangling.
 */
#include "Platform/ML/DictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace ml {

namespace {
bool nameLess(const DictionaryFeatureProvider::Entry& entry, std::string_view name) { return entry.first < name; }

// Feature names are short: compared in place, a word at a time (the last word may overlap the
// one before), without a call to memcmp, which costs a prediction of a small model more than
// the comparison itself.
template <typename Word>
Word word(const char* bytes) {
    Word value;
    // Copied because a name's bytes need not be aligned for Word; at least sizeof(Word) bytes must
    // be readable.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline bool sameName(const std::string& entry, std::string_view name) {
    const std::size_t size = name.size();
    if (entry.size() != size) return false;
    const char* a = entry.data();
    const char* b = name.data();
    // Below four bytes even the smallest word would read past the name.
    if (size < sizeof(std::uint32_t)) {
        for (std::size_t i = 0; i < size; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    if (size <= sizeof(std::uint64_t)) {
        // Two words cover 4 to 8 bytes: for a size of 6, last is 2, so bytes 0-3 and 2-5 are
        // compared.
        const std::size_t last = size - sizeof(std::uint32_t);
        return word<std::uint32_t>(a) == word<std::uint32_t>(b) &&
               word<std::uint32_t>(a + last) == word<std::uint32_t>(b + last);
    }
    // Stops before the final word, which is compared separately: for a size of 20 the loop checks
    // bytes 0-7 and 8-15, then last is 12 and covers 12-19.
    for (std::size_t i = 0; i + sizeof(std::uint64_t) < size; i += sizeof(std::uint64_t)) {
        if (word<std::uint64_t>(a + i) != word<std::uint64_t>(b + i)) return false;
    }
    const std::size_t last = size - sizeof(std::uint64_t);
    return word<std::uint64_t>(a + last) == word<std::uint64_t>(b + last);
}
}  // namespace

DictionaryFeatureProvider::DictionaryFeatureProvider(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& entry : entries) set(entry.first, entry.second);
}

DictionaryFeatureProvider::DictionaryFeatureProvider(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // The sort must be stable: b=1, a=2, b=3 becomes a=2, b=1, b=3, so the merge below meets the
    // later b last and keeps 3.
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

// A map iterates in ascending key order with each key once, so its entries need no sorting.
DictionaryFeatureProvider::DictionaryFeatureProvider(const std::map<std::string, FeatureValue>& dictionary)
    : entries_(dictionary.begin(), dictionary.end()) {}

DictionaryFeatureProvider DictionaryFeatureProvider::fromSortedEntries(std::vector<Entry> entries) {
    // Looks for a neighbour that is not strictly greater, which catches both wrong order and
    // duplicates. With NDEBUG defined the check is gone and the order rests on the caller alone.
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
    // Up to 8 entries are scanned in turn; from 9 on the binary search takes over.
    if (entries_.size() <= scanLimit) {
        for (const Entry& entry : entries_) {
            if (sameName(entry.first, name)) return &entry.second;
        }
        return nullptr;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name, nameLess);
    // lower_bound gives the first name not less than the one sought, which may be a different
    // name, so equality is still tested.
    if (it == entries_.end() || it->first != name) return nullptr;
    return &it->second;
}

const FeatureValue* DictionaryFeatureProvider::findNear(std::string_view name, std::size_t expectedPosition) const {
    // The position is only a hint: one past the end or on another name costs speed, not
    // correctness.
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
        // Inserting at the lower bound keeps the order, at the price of shifting the entries after
        // it.
        entries_.insert(it, Entry(std::move(name), std::move(value)));
    }
}

}  // namespace ml
