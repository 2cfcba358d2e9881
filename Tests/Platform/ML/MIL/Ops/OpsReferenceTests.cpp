// Every operation against values computed by numpy and PyTorch (tools/mil_ops_reference.py),
// run through the registry with named inputs and declared results as the executor runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "OpsFixture.hpp"
#include "Platform/ML/MIL/BufferCache.hpp"

namespace ml::mil::testing {
namespace {

void expectEveryCaseMatchesItsReference(const std::string& fileName) {
    const auto cases = readReferenceCases(fileName);
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " (" + c.call.type + ")");
        std::vector<Tensor> results;
        try {
            results = c.call.run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "threw: " << error.what();
            continue;
        }
        ASSERT_EQ(results.size(), c.expected.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE("result " + std::to_string(i));
            EXPECT_EQ(compareTensors(results[i], c.expected[i], c.absoluteTolerance, c.relativeTolerance), "");
        }
    }
}

class OpsReference : public ::testing::TestWithParam<std::string> {};

TEST_P(OpsReference, EveryCaseMatchesItsReference) { expectEveryCaseMatchesItsReference(GetParam()); }

// Operations that write every element of their results take memory without a zero fill (it
// may hold an earlier prediction's values): here every block comes filled with NaN, so an
// element left unwritten would show.
TEST_P(OpsReference, EveryCaseMatchesItsReferenceWhenFreshMemoryHoldsGarbage) {
    BufferCache::setPoisonForTesting(true);
    struct PoisonOff {
        ~PoisonOff() { BufferCache::setPoisonForTesting(false); }
    } poisonOff;
    expectEveryCaseMatchesItsReference(GetParam());
}

// One fixture per file of Platform/ML/MIL/Ops, named after it (UnaryOperations.txt holds the
// cases of Ops/UnaryOperations.cpp): every such fixture of the folder is run.
std::vector<std::string> operationFixtures() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(MIL_OPS_FIXTURES)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("Operations.txt") || name.ends_with("Operation.txt")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Operations, OpsReference, ::testing::ValuesIn(operationFixtures()),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
}  // namespace ml::mil::testing
