/*
 * Checks a cache that lends out multi-arrays by shape and element type and takes them back for
 * reuse. Each fixture test gets a new cache and a capturing log sink, so it can check counts,
 * object identity and the logged messages. The central rule is that 100 places are divided evenly
 * among the known keys, and that a key counts even when its list is empty. The last tests cover
 * the process-wide cache instance and a prediction helper, which need no fixture.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using sonvale::MLArrayCache;

// 2^60 elements in total, more than can be allocated, which gives the tests a dependable
// allocation failure.
const ml::Shape impossible = {std::int64_t{1} << 40, std::int64_t{1} << 20};

// Installs its sink before each test and removes it afterwards, so log records don't run from one
// test into the next. The fixture keeps its own shared pointer to the sink in order to read the
// records back.
class MLArrayCacheTest : public ::testing::Test {
protected:
    void SetUp() override { oslog::setSink(sink); }
    void TearDown() override { oslog::setSink(nullptr); }

    // Returns the cache's messages of one level in the order they were recorded. Filtering by
    // category keeps log lines of other components that reach the same sink out of the exact
    // counts below.
    std::vector<std::string> messages(oslog::LogType type) const {
        std::vector<std::string> found;
        for (const auto& record : sink->records()) {
            if (record.category == "MLArrayCache" && record.type == type) found.push_back(record.message);
        }
        return found;
    }

    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
    MLArrayCache cache;
};

TEST_F(MLArrayCacheTest, ReturnedFloatArraysComeBackZeroed) {
    auto fresh = cache.getArray({1, 240000}, MultiArrayDataType::float32);
    // 240000 is already a multiple of 16, so the row gets no padding.
    EXPECT_EQ(fresh.strides(), (ml::Shape{240000, 1}));
    fresh.fill(0.75);
    cache.returnArray(fresh);
    EXPECT_EQ(messages(oslog::LogType::debug),
              std::vector<std::string>{"Returned array to cache for shape: [1, 240000]"});

    auto reused = cache.getArray({1, 240000}, MultiArrayDataType::float32);
    EXPECT_TRUE(reused.isSameObject(fresh));
    // Samples every 9999th element, 25 in all, which would catch a clear that stopped early
    // without walking the whole array.
    for (std::int64_t i = 0; i < reused.count(); i += 9999) ASSERT_EQ(reused.value(i), 0.0);

    // Another type or shape is another key.
    EXPECT_FALSE(cache.getArray({1, 240000}, MultiArrayDataType::float16).isSameObject(fresh));
}

// Both arrays are taken before either goes back, so they are two distinct objects. The list then
// works as a stack: the one returned last is handed out first.
TEST_F(MLArrayCacheTest, ArraysComeBackLastInFirstOut) {
    auto first = cache.getArray({2, 1, 640}, MultiArrayDataType::float32);
    auto second = cache.getArray({2, 1, 640}, MultiArrayDataType::float32);
    cache.returnArray(first);
    cache.returnArray(second);
    EXPECT_TRUE(cache.getArray({2, 1, 640}, MultiArrayDataType::float32).isSameObject(second));
    EXPECT_TRUE(cache.getArray({2, 1, 640}, MultiArrayDataType::float32).isSameObject(first));
}

// Zeroing on return applies to float32 arrays. A float16 array keeps its 1.5 values, so a caller
// that reuses one must overwrite it.
TEST_F(MLArrayCacheTest, OtherTypesKeepTheirContents) {
    auto half = cache.getArray({4}, MultiArrayDataType::float16);
    half.fill(1.5);
    cache.returnArray(half);
    EXPECT_EQ(cache.getArray({4}, MultiArrayDataType::float16).toFloatVector(), std::vector<float>(4, 1.5f));
}

// Shape [2, 3] is stored as two rows of 16 floats, 32 in memory for 6 logical elements. Returning
// the array clears the logical elements only, so memory[3], the first padding place of row 0,
// keeps its 9.
TEST_F(MLArrayCacheTest, ZeroingOnReturnLeavesPadding) {
    auto padded = cache.getArray({2, 3}, MultiArrayDataType::float32);
    float* memory = padded.data<float>();
    std::fill(memory, memory + 32, 9.0f);
    cache.returnArray(padded);
    EXPECT_EQ(padded.toFloatVector(), std::vector<float>(6, 0.0f));
    EXPECT_EQ(memory[3], 9.0f);
}

TEST_F(MLArrayCacheTest, KeysShareOneHundredArrays) {
    // With one key the whole limit of 100 belongs to it, so the 101st array is dropped.
    for (int i = 0; i < 101; ++i) cache.returnArray(MultiArray({1}, MultiArrayDataType::int32));
    EXPECT_EQ(cache.cachedCount({1}, MultiArrayDataType::int32), 100u);
    EXPECT_EQ(messages(oslog::LogType::debug).size(), 100u);  // the dropped array is not logged

    // With a second key each list stops at 50; the full list above is not trimmed.
    for (int i = 0; i < 60; ++i) cache.returnArray(MultiArray({2}, MultiArrayDataType::int32));
    EXPECT_EQ(cache.cachedCount({2}, MultiArrayDataType::int32), 50u);
    EXPECT_EQ(cache.cachedCount({1}, MultiArrayDataType::int32), 100u);
}

TEST_F(MLArrayCacheTest, AnEmptiedKeyStillCountsInTheLimit) {
    cache.returnArray(MultiArray({3}, MultiArrayDataType::int32));
    // Takes out the only array of this key but leaves its empty list behind. That list still
    // counts as a key, so the next shape gets 100 / 2 = 50 places and not 100.
    cache.getArray({3}, MultiArrayDataType::int32);
    EXPECT_EQ(cache.keyCount(), 1u);
    EXPECT_EQ(cache.cachedCount({3}, MultiArrayDataType::int32), 0u);
    for (int i = 0; i < 70; ++i) cache.returnArray(MultiArray({4}, MultiArrayDataType::int32));
    EXPECT_EQ(cache.cachedCount({4}, MultiArrayDataType::int32), 50u);
}

// The number of arrays per shape is the smaller of 5 and 100 / pairs, rounded down: 100 / 20 = 5,
// 100 / 30 = 3, 100 / 51 = 1. With 101 pairs the share is 0, yet every pair still gets a key with
// an empty list.
TEST_F(MLArrayCacheTest, PrewarmSplitsTheBudgetOverThePairs) {
    struct Case {
        std::size_t pairs;
        std::size_t perShape;
    };
    for (const auto& c : {Case{3, 5}, Case{20, 5}, Case{30, 3}, Case{51, 1}, Case{101, 0}}) {
        SCOPED_TRACE(c.pairs);
        MLArrayCache fresh;
        std::vector<std::pair<ml::Shape, MultiArrayDataType>> shapes;
        // The second dimension differs in each pair, so no two pairs fall on the same key.
        for (std::size_t i = 0; i < c.pairs; ++i) shapes.push_back({{1, static_cast<std::int64_t>(i + 1)}, MultiArrayDataType::float32});
        fresh.prewarm(shapes);
        EXPECT_EQ(fresh.keyCount(), c.pairs);
        for (const auto& [shape, type] : shapes) EXPECT_EQ(fresh.cachedCount(shape, type), c.perShape);
    }
    // The first info line belongs to the first case, the one with 3 pairs. The local caches log to
    // the fixture's sink too.
    EXPECT_EQ(messages(oslog::LogType::info).front(), "Pre-warming cache with 3 shapes");
}

TEST_F(MLArrayCacheTest, PrewarmReplacesListsAndSkipsShapesItCannotAllocate) {
    // Eight arrays are more than the five that prewarming makes, so a count of 5 afterwards shows
    // that the list was replaced and not topped up.
    for (int i = 0; i < 8; ++i) cache.returnArray(MultiArray({1, 5}, MultiArrayDataType::float32));
    cache.returnArray(MultiArray({2}, MultiArrayDataType::int32));
    cache.prewarm({{{1, 5}, MultiArrayDataType::float32}, {impossible, MultiArrayDataType::float32}, {{1}, MultiArrayDataType::int32}});
    EXPECT_EQ(cache.cachedCount({1, 5}, MultiArrayDataType::float32), 5u);
    EXPECT_EQ(cache.cachedCount(impossible, MultiArrayDataType::float32), 0u);
    EXPECT_EQ(cache.cachedCount({1}, MultiArrayDataType::int32), 5u);
    // The three keys are [1, 5], the untouched [2] from before, and [1].
    EXPECT_EQ(cache.keyCount(), 3u);  // the failed shape left no key
    auto errors = messages(oslog::LogType::error);
    // A shape that fails is logged once, not once for each array it should have received, and the
    // shapes after it are still warmed.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to pre-warm shape [1099511627776, 1048576]: Failed to allocate ANE-aligned memory");
}

// The test keeps its own handle to the array while the cache is cleared. The old object therefore
// stays alive, and the array handed out next is sure to be a different one.
TEST_F(MLArrayCacheTest, ClearForgetsEverything) {
    auto array = cache.getArray({8}, MultiArrayDataType::float32);
    cache.returnArray(array);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_FALSE(cache.getArray({8}, MultiArrayDataType::float32).isSameObject(array));
    EXPECT_EQ(messages(oslog::LogType::info).back(), "Cache cleared");
}

// Unlike prewarming, which logs a failed allocation and goes on, getArray lets the error through
// to its caller.
TEST_F(MLArrayCacheTest, AllocationErrorsReachTheCaller) {
    try {
        cache.getArray(impossible, MultiArrayDataType::float32);
        FAIL() << "allocated";
    } catch (const sonvale::ANEOptimizerError& error) {
        EXPECT_EQ(error.code(), -1);
    }
}

TEST(SharedMLArrayCache, IsOneInstanceWithTheStandardLimit) {
    EXPECT_EQ(&sonvale::sharedMLArrayCache(), &sonvale::sharedMLArrayCache());
    EXPECT_EQ(sonvale::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(CompatPrediction, ReturnsTheModelsResultAndErrors) {
    testsupport::ScratchFolder scratch;
    // The program is registered under the name that the model bundle below refers to, so it has to
    // be in place before the prediction runs.
    testsupport::ScopedProgram negate("test.negate", [](ml::PredictionContext& context) {
        context.setOutput("y", -context.inputDouble("x"));
    });
    auto model = ml::Model::load(testsupport::writeModelBundle(
        scratch.path(), "Negate.mlmodelc", "test.negate",
        ml::ModelDescription::make({ml::FeatureDescription::doubleValue("x")}, {ml::FeatureDescription::doubleValue("y")})));
    EXPECT_EQ(sonvale::compatPrediction(model, ml::DictionaryFeatureProvider{{"x", 2.0}}).featureValue("y")->doubleValue(),
              -2.0);
    // The input "x" is missing here, and the model's own error comes through the helper.
    EXPECT_THROW(sonvale::compatPrediction(model, ml::DictionaryFeatureProvider{}), ml::ModelError);
}

}  // namespace
