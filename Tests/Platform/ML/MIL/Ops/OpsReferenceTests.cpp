// Every operation against values computed by numpy and PyTorch (tools/mil_ops_reference.py),
// run through the registry with named inputs and declared results as the executor runs it.

#include <gtest/gtest.h>

#include "OpsFixture.hpp"
#include "Platform/ML/MIL/BufferCache.hpp"

namespace ml::mil::testing {
namespace {

void expectEveryCaseMatchesItsReference(const char* fileName) {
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

class OpsReference : public ::testing::TestWithParam<const char*> {};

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

INSTANTIATE_TEST_SUITE_P(Families, OpsReference,
                         ::testing::Values("elementwise.txt", "shape.txt", "reduction.txt", "normalization.txt",
                                           "linalg.txt", "conv.txt", "recurrent.txt", "compression.txt",
                                           "math.txt", "indexing.txt", "pooling.txt", "transposed.txt", "attention.txt", "gru.txt", "shaping.txt", "quantization.txt", "random.txt", "palette.txt",
                                           "definitions.txt", "rearrange.txt", "completing.txt", "image_and_rest.txt", "crop_resize.txt"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace ml::mil::testing
