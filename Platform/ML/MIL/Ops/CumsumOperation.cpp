// cumsum: running sums along an axis, exclusive and reversed too.

#include <algorithm>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Walks every line of the tensor along the chosen axis, keeping one running total per line and
// storing it before or after adding the current element.
void runCumsum(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    const bool exclusive = context.boolean("exclusive", false);
    const bool reverse = context.boolean("reverse", false);
    Tensor out = floatResult(context, 0, x.shape());
    const FloatOperand values(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    const float* in = values.data();
    float* result = out.floats();
    for (std::int64_t o = 0; o < split.outer; ++o) {
        for (std::int64_t i = 0; i < split.inner; ++i) {
            // Elements of one line lie split.inner apart, and base is the offset of its first.
            const std::int64_t base = o * split.extent * split.inner + i;
            // The total is kept in double and rounded only when stored, so rounding to float does
            // not feed into later sums.
            double sum = 0.0;
            for (std::int64_t step = 0; step < split.extent; ++step) {
                // Reversing changes only the visiting order. For 1, 2, 3 the plain sums are 1, 3,
                // 6, the reversed ones 6, 5, 3, and reversed exclusive ones 5, 3, 0.
                const std::int64_t k = reverse ? split.extent - 1 - step : step;
                const std::int64_t at = base + k * split.inner;
                // An exclusive sum leaves out the element itself: the first one gets 0.
                if (exclusive) {
                    result[at] = static_cast<float>(sum);
                    sum += in[at];
                } else {
                    sum += in[at];
                    result[at] = static_cast<float>(sum);
                }
            }
        }
    }
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

void registerCumsumOperation(OperationRegistry& registry) {
    registry.add("cumsum", runCumsum);
}

}  // namespace ml::mil::ops
