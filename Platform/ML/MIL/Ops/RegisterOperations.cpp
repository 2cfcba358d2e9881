#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil {

// One call per operation family of this folder, each adding its operations with
// registry.add(name, run[, infer]).
void registerAllOperations(OperationRegistry& registry) {
    ops::registerElementwiseOperations(registry);
    ops::registerShapeOperations(registry);
    ops::registerReductionOperations(registry);
    ops::registerNormalizationOperations(registry);
    ops::registerLinearAlgebraOperations(registry);
    ops::registerRecurrentOperations(registry);
    ops::registerCompressionOperations(registry);
    ops::registerCacheOperations(registry);
    ops::registerMathOperations(registry);
    ops::registerIndexingOperations(registry);
    ops::registerPoolingOperations(registry);
    ops::registerGatherScatterOperations(registry);
    ops::registerResamplingOperations(registry);
    ops::registerConvTransposeOperations(registry);
    ops::registerAttentionOperations(registry);
    ops::registerQuantizationOperations(registry);
    ops::registerRandomOperations(registry);
}

}  // namespace ml::mil
