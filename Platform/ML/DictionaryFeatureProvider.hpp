#pragma once
// The ordinary feature provider: a map from name to value. Names are kept sorted, so
// featureNames() is in ascending order. A later entry with a name already present replaces
// the earlier one.
//
// A caller that predicts again and again may build its input provider once and keep it:
// the arrays it holds are handles, so refilling them in place (or set() with new handles)
// is all the next prediction needs; a model reads the values at every prediction.

#include <initializer_list>
#include <map>
#include <utility>

#include "Platform/ML/FeatureProvider.hpp"

namespace ml {

class DictionaryFeatureProvider final : public FeatureProvider {
public:
    using Entry = std::pair<std::string, FeatureValue>;

    DictionaryFeatureProvider() = default;
    DictionaryFeatureProvider(std::initializer_list<Entry> entries);
    explicit DictionaryFeatureProvider(std::vector<Entry> entries);
    explicit DictionaryFeatureProvider(const std::map<std::string, FeatureValue>& dictionary);

    /// Entries already sorted by name, each name once (a model's outputs in its
    /// description's order): taken as they are, without sorting.
    static DictionaryFeatureProvider fromSortedEntries(std::vector<Entry> entries);

    std::vector<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(std::string_view name) const override;
    bool holdsValues() const override { return true; }

    /// Adds or replaces one feature.
    void set(std::string name, FeatureValue value);
    /// The value under the name without copying it; null when absent.
    const FeatureValue* find(std::string_view name) const override;
    const FeatureValue* findNear(std::string_view name, std::size_t expectedPosition) const override;
    /// The multi-array under the name, or nothing when absent or of another type.
    std::optional<MultiArray> multiArray(std::string_view name) const;
    /// Entries sorted by name.
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace ml
