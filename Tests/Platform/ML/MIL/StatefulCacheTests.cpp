// A stateful decoder's cache as an ML Program: inputs of flexible sequence length, the
// write position taken from the runtime shapes, a window written into the state with
// slice_update, and a fresh state per generation.

#include <gtest/gtest.h>

#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::Operand;
using ml::mil::ProgramWriter;
constexpr std::int64_t kUnknown = ml::mil::unknownDimension;

ml::MultiArray array(std::vector<float> values, ml::Shape shape) {
    ml::MultiArray result(std::move(shape), ml::MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), result.data<float>());
    return result;
}

/// x [1, L, 2] new rows, mask [1, E] over every position so far: the rows go to positions
/// E - L ..< E of an 8-row cache; y is the sum of the cache's rows.
std::filesystem::path writeCacheProgram(const std::filesystem::path& bundle) {
    ProgramWriter writer(ml::mil::Dialect::v1_3);
    writer.addInput("x", {1, kUnknown, 2});
    writer.addInput("mask", {1, kUnknown});
    writer.setInputFlexibility("x", "1 \xC3\x97 1...8 \xC3\x97 2");
    writer.setInputFlexibility("mask", "1 \xC3\x97 1...8");
    writer.addState("cache", {1, 8, 2}, DType::fp32);
    const auto xShape = writer.addOperation("shape", {{"x", "x"}}, {"x_shape", DType::int32, {3}});
    const auto maskShape = writer.addOperation("shape", {{"x", "mask"}}, {"mask_shape", DType::int32, {2}});
    const auto one = [](std::int64_t v) { return InlineValue::integers({v}); };
    const auto length = writer.addOperation("slice_by_index", {{"x", xShape}, {"begin", one(1)}, {"end", one(2)}},
                                            {"length", DType::int32, {1}});
    const auto total = writer.addOperation("slice_by_index", {{"x", maskShape}, {"begin", one(1)}, {"end", one(2)}},
                                           {"total", DType::int32, {1}});
    const auto past = writer.addOperation("sub", {{"x", total}, {"y", length}}, {"past", DType::int32, {1}});
    writer.addIntegerConstant("zero", {0}, {1});
    writer.addIntegerConstant("unit", {1}, {1});
    writer.addIntegerConstant("width", {2}, {1});
    const auto begin = writer.addOperation(
        "concat", {{"axis", InlineValue::integer(0)}, {"values", Operand::tuple({"zero", past, "zero"})}},
        {"begin", DType::int32, {3}});
    const auto end = writer.addOperation(
        "concat", {{"axis", InlineValue::integer(0)}, {"values", Operand::tuple({"unit", total, "width"})}},
        {"end", DType::int32, {3}});
    const auto before = writer.addOperation("read_state", {{"input", "cache"}}, {"before", DType::fp32, {1, 8, 2}});
    const auto after = writer.addOperation("slice_update", {{"begin", begin}, {"end", end}, {"update", "x"}, {"x", before}},
                                           {"after", DType::fp32, {1, 8, 2}});
    writer.addOperation("write_state", {{"data", after}, {"input", "cache"}}, std::vector<ml::mil::ResultType>{});
    const auto y = writer.addOperation("reduce_sum", {{"axes", one(1)}, {"keep_dims", InlineValue::boolean(false)}, {"x", after}},
                                       {"y", DType::fp32, {1, 2}});
    writer.addOutput(y);
    return writer.writeBundle(bundle);
}

TEST(MilStatefulCache, RowsOfAnyLengthLandAtTheirPositionsAndPersistInTheState) {
    testsupport::ScratchFolder scratch;
    const auto model = ml::Model::load(writeCacheProgram(scratch.path() / "Cache.mlmodelc"));
    ASSERT_TRUE(model.isStateful());
    const auto predict = [&](const ml::State& state, std::vector<float> rows, std::int64_t total) {
        const auto length = static_cast<std::int64_t>(rows.size() / 2);
        ml::DictionaryFeatureProvider inputs{{"x", array(std::move(rows), {1, length, 2})},
                                             {"mask", ml::MultiArray({1, total}, ml::MultiArrayDataType::float32)}};
        return model.prediction(inputs, state).multiArray("y")->toFloatVector();
    };

    const auto state = model.makeState();
    EXPECT_EQ(predict(state, {1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{9, 12}));  // three rows at 0 ..< 3
    EXPECT_EQ(predict(state, {10, 20}, 4), (std::vector<float>{19, 32}));           // one row at 3
    EXPECT_EQ(state.multiArray("cache")->toFloatVector(),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 10, 20, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(predict(state, {100, 200, 300, 400, 7, 8, 9, 10}, 8), (std::vector<float>{435, 650}));  // 4 ..< 8

    // A fresh state starts empty; a window the cache cannot hold is refused.
    const auto fresh = model.makeState();
    EXPECT_EQ(predict(fresh, {1, 1, 2, 2}, 2), (std::vector<float>{3, 3}));
    try {
        predict(fresh, {1, 1, 2, 2, 3, 3}, 2);  // three rows ending at position 2
        ADD_FAILURE() << "a window before the cache's start was accepted";
    } catch (const ml::ModelError& error) {
        EXPECT_NE(std::string(error.what()).find("slice_update"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("outside axis 1"), std::string::npos) << error.what();
    }
    EXPECT_THROW(predict(fresh, std::vector<float>(18, 1.0f), 9), ml::ModelError);  // longer than the flexible range
    // A refused update leaves the state as the last prediction left it.
    EXPECT_EQ(fresh.multiArray("cache")->toFloatVector(), (std::vector<float>{1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// How the old cache is still read after the row goes in: the cache value itself, a whole-window
// slice sharing its memory, or nothing (the update may then happen in place).
enum class OldRead { cache, wholeSlice, none };

/// row [1, 1, 2] goes to row 1 of a 3-row state; `new` sums the updated cache over its rows,
/// `old` (unless OldRead::none) sums the cache as read, computed after the state was written.
std::filesystem::path writeRowProgram(const std::filesystem::path& bundle, OldRead oldRead) {
    ProgramWriter writer(ml::mil::Dialect::v1_3);
    writer.addInput("row", {1, 1, 2});
    writer.addState("cache", {1, 3, 2}, DType::fp32);
    writer.addIntegerConstant("begin", {0, 1, 0}, {3});
    writer.addIntegerConstant("end", {1, 2, 2}, {3});
    writer.addIntegerConstant("origin", {0, 0, 0}, {3});
    writer.addIntegerConstant("full", {1, 3, 2}, {3});
    const auto rowsAxis = InlineValue::integers({1});
    const auto before = writer.addOperation("read_state", {{"input", "cache"}}, {"before", DType::fp32, {1, 3, 2}});
    std::string old = before;
    if (oldRead == OldRead::wholeSlice) {
        old = writer.addOperation("slice_by_index", {{"x", before}, {"begin", "origin"}, {"end", "full"}},
                                  {"whole", DType::fp32, {1, 3, 2}});
    }
    const auto after = writer.addOperation("slice_update", {{"x", before}, {"update", "row"}, {"begin", "begin"}, {"end", "end"}},
                                           {"after", DType::fp32, {1, 3, 2}});
    writer.addOperation("write_state", {{"data", after}, {"input", "cache"}}, std::vector<ml::mil::ResultType>{});
    writer.addOutput(writer.addOperation("reduce_sum", {{"x", after}, {"axes", rowsAxis}, {"keep_dims", InlineValue::boolean(false)}},
                                         {"new", DType::fp32, {1, 2}}));
    if (oldRead != OldRead::none) {
        writer.addOutput(writer.addOperation("reduce_sum", {{"x", old}, {"axes", rowsAxis}, {"keep_dims", InlineValue::boolean(false)}},
                                             {"old", DType::fp32, {1, 2}}));
    }
    return writer.writeBundle(bundle);
}

TEST(MilStatefulCache, ACacheReadAfterItsUpdateStillHoldsTheOldRows) {
    testsupport::ScratchFolder scratch;
    for (const auto oldRead : {OldRead::cache, OldRead::wholeSlice, OldRead::none}) {
        SCOPED_TRACE(static_cast<int>(oldRead));
        const auto model = ml::Model::load(writeRowProgram(scratch.path() / ("Row" + std::to_string(static_cast<int>(oldRead)) + ".mlmodelc"), oldRead));
        const auto state = model.makeState();
        const auto predict = [&](std::vector<float> row) { return model.prediction(ml::DictionaryFeatureProvider{{"row", array(std::move(row), {1, 1, 2})}}, state);
        };

        const auto first = predict({1, 2});
        EXPECT_EQ(first.multiArray("new")->toFloatVector(), (std::vector<float>{1, 2}));
        const auto second = predict({10, 20});
        EXPECT_EQ(second.multiArray("new")->toFloatVector(), (std::vector<float>{10, 20}));  // the row replaced, not added
        if (oldRead != OldRead::none) {
            EXPECT_EQ(first.multiArray("old")->toFloatVector(), (std::vector<float>{0, 0}));
            EXPECT_EQ(second.multiArray("old")->toFloatVector(), (std::vector<float>{1, 2}));
        }
        EXPECT_EQ(state.multiArray("cache")->toFloatVector(), (std::vector<float>{0, 0, 10, 20, 0, 0}));
    }
}

// slice_update on a value the program does not own outright: a constant, shared by every
// prediction, and a model input, the caller's array.
TEST(MilStatefulCache, UpdatingAConstantOrAnInputLeavesItAsItWas) {
    testsupport::ScratchFolder scratch;
    ProgramWriter writer(ml::mil::Dialect::v1_3);
    writer.addInput("row", {1, 2});
    writer.addInput("rows", {3, 2});
    writer.addConstant("table", {1, 1, 2, 2, 3, 3}, {3, 2});
    writer.addIntegerConstant("begin", {1, 0}, {2});
    writer.addIntegerConstant("end", {2, 2}, {2});
    writer.addOutput(writer.addOperation("slice_update", {{"x", "table"}, {"update", "row"}, {"begin", "begin"}, {"end", "end"}},
                                         {"from_table", DType::fp32, {3, 2}}));
    writer.addOutput(writer.addOperation("slice_update", {{"x", "rows"}, {"update", "row"}, {"begin", "begin"}, {"end", "end"}},
                                         {"from_rows", DType::fp32, {3, 2}}));
    // Both read again after their update, in the same prediction.
    const auto axes = InlineValue::integers({0});
    writer.addOutput(writer.addOperation("reduce_sum", {{"x", "table"}, {"axes", axes}}, {"table_sum", DType::fp32, {2}}));
    writer.addOutput(writer.addOperation("reduce_sum", {{"x", "rows"}, {"axes", axes}}, {"rows_sum", DType::fp32, {2}}));
    const auto model = ml::Model::load(writer.writeBundle(scratch.path() / "Table.mlmodelc"));

    const auto rows = array({7, 7, 8, 8, 9, 9}, {3, 2});
    const auto first = model.prediction(ml::DictionaryFeatureProvider{{"row", array({-1, -2}, {1, 2})}, {"rows", rows}});
    EXPECT_EQ(first.multiArray("from_table")->toFloatVector(), (std::vector<float>{1, 1, -1, -2, 3, 3}));
    EXPECT_EQ(first.multiArray("from_rows")->toFloatVector(), (std::vector<float>{7, 7, -1, -2, 9, 9}));
    EXPECT_EQ(first.multiArray("table_sum")->toFloatVector(), (std::vector<float>{6, 6}));
    EXPECT_EQ(first.multiArray("rows_sum")->toFloatVector(), (std::vector<float>{24, 24}));
    EXPECT_EQ(rows.toFloatVector(), (std::vector<float>{7, 7, 8, 8, 9, 9}));
    const auto second = model.prediction(ml::DictionaryFeatureProvider{{"row", array({5, 6}, {1, 2})}, {"rows", rows}});
    EXPECT_EQ(second.multiArray("from_table")->toFloatVector(), (std::vector<float>{1, 1, 5, 6, 3, 3}));
    EXPECT_EQ(second.multiArray("table_sum")->toFloatVector(), (std::vector<float>{6, 6}));
}

// The converter's form of an update: write_state, then read_state of the same state for the
// value's later readers, twice in one prediction. A read after a write gives what the buffer
// holds (rounded to fp16 by an fp16 state), and the value written first stays as it was
// though the second update starts from it.
TEST(MilStatefulCache, AStateReadBackAfterItsWriteHoldsWhatItsBufferHolds) {
    testsupport::ScratchFolder scratch;
    const float unrounded = 1.0f + 1.0f / 4096.0f;  // between two fp16 values, rounds to 1
    struct Case {
        DType state;
        std::vector<float> readBack, last;
    };
    for (const auto& [stateType, readBack, last] : {Case{DType::fp32, {unrounded, 3}, {2 * unrounded, 6}},
                                                 Case{DType::fp16, {1, 3}, {2, 6}}}) {
        SCOPED_TRACE(ml::mil::name(stateType));
        ProgramWriter writer(ml::mil::Dialect::v1_3);
        writer.addInput("row", {1, 1, 2});
        writer.addState("cache", {1, 2, 2}, stateType);
        writer.addIntegerConstant("row0_begin", {0, 0, 0}, {3});
        writer.addIntegerConstant("row0_end", {1, 1, 2}, {3});
        writer.addIntegerConstant("row1_begin", {0, 1, 0}, {3});
        writer.addIntegerConstant("row1_end", {1, 2, 2}, {3});
        const ml::Shape shape{1, 2, 2};
        const auto update = [&](const std::string& x, const std::string& at, const std::string& result) {
            const auto updated = writer.addOperation(
                "slice_update", {{"x", x}, {"update", "row"}, {"begin", at + "_begin"}, {"end", at + "_end"}}, {result, DType::fp32, shape});
            writer.addOperation("write_state", {{"data", updated}, {"input", "cache"}}, std::vector<ml::mil::ResultType>{});
            return updated;
        };
        const auto sum = [&](const std::string& x) {
            return writer.addOperation("reduce_sum", {{"x", x}, {"axes", InlineValue::integers({1})}, {"keep_dims", InlineValue::boolean(false)}},
                                       {x + "_sum", DType::fp32, {1, 2}});
        };
        const auto first = update(writer.addOperation("read_state", {{"input", "cache"}}, {"before", stateType, shape}), "row0", "first");
        const auto again = writer.addOperation("read_state", {{"input", "cache"}}, {"again", stateType, shape});
        update(again, "row1", "second");
        writer.addOutput(sum(again));
        writer.addOutput(sum(writer.addOperation("read_state", {{"input", "cache"}}, {"last", stateType, shape})));
        writer.addOutput(sum(first));
        const auto model = ml::Model::load(writer.writeBundle(scratch.path() / (std::string(ml::mil::name(stateType)) + ".mlmodelc")));

        const auto out = model.prediction(ml::DictionaryFeatureProvider{{"row", array({unrounded, 3}, {1, 1, 2})}}, model.makeState());
        EXPECT_EQ(out.multiArray("again_sum")->toFloatVector(), readBack);
        EXPECT_EQ(out.multiArray("last_sum")->toFloatVector(), last);
        EXPECT_EQ(out.multiArray("first_sum")->toFloatVector(), (std::vector<float>{unrounded, 3}));
    }
}

}  // namespace
