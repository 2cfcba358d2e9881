/*
 * Fills a single registry with the operations of every family called here. The caller's registry
 * is passed by reference from one family to the next and is the only state they share; nothing is
 * returned. Each family function binds operation names to the functions that run them, as
 * registerRecurrentOperations does for rnn, lstm and gru. A new family needs its own call in this
 * list, or its names stay out of the registry this function fills.
 */
#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil {

// One call per operation family of this folder, each adding its operations with
// registry.add(name, run[, infer]).
void registerAllOperations(OperationRegistry& registry) {
    ops::registerUnaryOperations(registry);
    ops::registerBinaryOperations(registry);
    ops::registerReductionOperations(registry);
    ops::registerSoftmaxOperation(registry);
    ops::registerShapeOperations(registry);
    ops::registerSpaceDepthOperations(registry);
    ops::registerReverseOperations(registry);
    ops::registerConcatSplitOperations(registry);
    ops::registerSliceOperations(registry);
    ops::registerGatherOperations(registry);
    ops::registerScatterOperations(registry);
    ops::registerPadTileOperations(registry);
    ops::registerFillRangeOperations(registry);
    ops::registerSortOperations(registry);
    ops::registerCumsumOperation(registry);
    ops::registerMaskOperations(registry);
    ops::registerNormalizationOperations(registry);
    ops::registerPoolingOperations(registry);
    ops::registerLinearOperations(registry);
    ops::registerConvOperation(registry);
    ops::registerConvTransposeOperation(registry);
    ops::registerAttentionOperations(registry);
    ops::registerRecurrentOperations(registry);
    ops::registerCompressionOperations(registry);
    ops::registerQuantizationOperations(registry);
    ops::registerResizeOperations(registry);
    ops::registerResampleAffineOperations(registry);
    ops::registerRandomOperations(registry);
    ops::registerNonMaximumSuppressionOperation(registry);
    ops::registerListOperations(registry);
    ops::registerClassifyOperation(registry);
}

}  // namespace ml::mil
