/*
 * Checks the values a model takes and returns by name: a feature value that holds one type at a
 * time, a dictionary of such values with exact and hinted lookup, and a batch that serves several
 * dictionaries by index. Absence is tested in its own form for each lookup: an empty optional, a
 * null pointer, or an exception for a batch index out of range.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Platform/ML/ArrayBatchProvider.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"

namespace {

using ml::FeatureType;
using ml::FeatureValue;

TEST(FeatureValue, HoldsOneValueOfOneType) {
    ml::MultiArray array({2}, ml::MultiArrayDataType::int32);
    struct Case {
        FeatureValue value;
        FeatureType type;
    };
    for (const auto& c : {Case{FeatureValue(array), FeatureType::multiArray}, Case{FeatureValue(42), FeatureType::int64},
                          Case{FeatureValue(2.5), FeatureType::double_}, Case{FeatureValue("text"), FeatureType::string},
                          Case{FeatureValue(), FeatureType::invalid}}) {
        SCOPED_TRACE(ml::name(c.type));
        EXPECT_EQ(c.value.type(), c.type);
        // Each accessor answers only for its own type, with no conversion between int64 and
        // double, and the invalid value leaves all four empty.
        EXPECT_EQ(c.value.multiArrayValue().has_value(), c.type == FeatureType::multiArray);
        EXPECT_EQ(c.value.int64Value().has_value(), c.type == FeatureType::int64);
        EXPECT_EQ(c.value.doubleValue().has_value(), c.type == FeatureType::double_);
        EXPECT_EQ(c.value.stringValue().has_value(), c.type == FeatureType::string);
    }
    // The value refers to the array it was given; a copy with equal elements would fail here.
    EXPECT_TRUE(FeatureValue(array).multiArrayValue()->isSameObject(array));
    // 2^40 does not fit in 32 bits, so narrowing anywhere on the way would change it.
    EXPECT_EQ(*FeatureValue(std::int64_t{1} << 40).int64Value(), std::int64_t{1} << 40);
}

TEST(DictionaryFeatureProvider, NamesAreSortedAndLaterEntriesReplaceEarlierOnes) {
    // The name "targets" comes twice, with 1 and then 4: one entry remains and holds 4.
    ml::DictionaryFeatureProvider provider{{"targets", 1}, {"h_in", 2}, {"c_in", 3}, {"targets", 4}};
    EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"c_in", "h_in", "targets"}));
    EXPECT_EQ(provider.featureValue("targets")->int64Value(), 4);
    EXPECT_FALSE(provider.featureValue("missing").has_value());

    // The vector constructor must keep the same rule as the braced list: "b" is given 1 and then
    // 3, and 3 stays.
    ml::DictionaryFeatureProvider fromList(std::vector<ml::DictionaryFeatureProvider::Entry>{{"b", 1}, {"a", 2}, {"b", 3}});
    EXPECT_EQ(fromList.featureNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fromList.featureValue("b")->int64Value(), 3);

    // Replacing an entry may change its type as well, here from an integer to a string, and asking
    // for it as an array then gives nothing.
    fromList.set("a", "replaced");
    EXPECT_EQ(fromList.featureValue("a")->stringValue(), "replaced");
    EXPECT_FALSE(fromList.multiArray("a").has_value());
}

// The expected position is a hint only: a wrong one, one past the end, or a name of the same
// length at that position still finds the right value or none.
TEST(DictionaryFeatureProvider, FindNearAnswersAsFindWhateverThePosition) {
    const ml::DictionaryFeatureProvider provider{{"c_in", 1}, {"h_in", 2}, {"targets", 3}};
    struct Case {
        std::string name;
        std::size_t position;
        std::optional<std::int64_t> expected;
    };
    for (const auto& c : {Case{"c_in", 0, 1}, Case{"h_in", 0, 2}, Case{"h_in", 1, 2}, Case{"c_in", 1, 1},
                          Case{"targets", 9, 3}, Case{"x_in", 1, std::nullopt}, Case{"missing", 0, std::nullopt}}) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.position));
        const FeatureValue* found = provider.findNear(c.name, c.position);
        // The assertion settles whether there should be a hit at all, so the value is compared
        // only where a pointer came back.
        ASSERT_EQ(found != nullptr, c.expected.has_value());
        if (found) EXPECT_EQ(found->int64Value(), c.expected);
    }
}

// Names are compared a word at a time: a name that differs from a stored one in a single byte,
// at any position and for lengths around the word size, must not be taken for it.
TEST(DictionaryFeatureProvider, NamesDifferingInOneByteAreTold) {
    for (std::size_t length = 1; length <= 25; ++length) {
        std::string stored(length, 'a');
        // The letters run on from 'a' and are all lowercase, so the 'Z' put in below differs from
        // the stored byte at every position.
        for (std::size_t k = 0; k < length; ++k) stored[k] = static_cast<char>('a' + k % 26);
        const ml::DictionaryFeatureProvider provider{{stored, 7}};
        SCOPED_TRACE("length " + std::to_string(length));
        ASSERT_NE(provider.find(stored), nullptr);
        EXPECT_NE(provider.findNear(stored, 0), nullptr);
        for (std::size_t position = 0; position < length; ++position) {
            std::string other = stored;
            other[position] = 'Z';
            EXPECT_EQ(provider.find(other), nullptr) << "byte " << position;
            EXPECT_EQ(provider.findNear(other, 0), nullptr) << "byte " << position;
        }
        // A stored name must not match as a prefix either: one byte more and one byte less both
        // miss. At length 1 the shorter name is the empty one.
        EXPECT_EQ(provider.find(stored + "x"), nullptr);
        EXPECT_EQ(provider.find(std::string_view(stored).substr(0, length - 1)), nullptr);
    }
}

TEST(ArrayBatchProvider, ServesItsProvidersInOrder) {
    auto first = std::make_shared<ml::DictionaryFeatureProvider>(ml::DictionaryFeatureProvider{{"x", 1}});
    auto second = std::make_shared<ml::DictionaryFeatureProvider>(ml::DictionaryFeatureProvider{{"x", 2}});
    ml::ArrayBatchProvider batch({first, second});
    ASSERT_EQ(batch.count(), 2u);
    EXPECT_EQ(batch.features(1).featureValue("x")->int64Value(), 2);
    // With two providers the valid indices are 0 and 1, so 2 is the first one refused.
    EXPECT_THROW(batch.features(2), std::out_of_range);
}

}  // namespace
