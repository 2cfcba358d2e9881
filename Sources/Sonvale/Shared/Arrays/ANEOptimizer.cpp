/*
 * Wraps ANEMemoryUtils so that allocation and bounds failures reach callers as ANEOptimizerError
 * with a code, and adds conversion from float32 to float16. Layout and sizing are delegated, so
 * arrays from here have the same padded strides. The conversion allocates through
 * createANEAlignedArray and then picks a block or an element-wise copy by the layout of both
 * arrays.
 */
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

#include <cstdint>

#include "Platform/DSP/HalfFloat.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"

namespace sonvale {

ml::MultiArray ANEOptimizer::createANEAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
    } catch (const ANEMemoryUtils::ANEMemoryError& error) {
        if (error.errorCase() == ANEMemoryUtils::ANEMemoryError::Case::allocationFailed) {
            throw ANEOptimizerError(-1, "Failed to allocate ANE-aligned memory");
        }
        // The more specific handler stands first so that a plain lack of memory gets its fixed
        // text; the general one below also turns the array type's refusal of a negative dimension
        // into code -1.
        throw ANEOptimizerError(-1, std::string("ANE memory allocation error: ") + error.what());
    } catch (const std::exception& error) {
        throw ANEOptimizerError(-1, std::string("ANE memory allocation error: ") + error.what());
    }
}

ml::Shape ANEOptimizer::calculateOptimalStrides(const ml::Shape& shape, ml::MultiArrayDataType) {
    return ANEMemoryUtils::calculateOptimalStrides(shape);
}

ml::ComputeUnits ANEOptimizer::optimalComputeUnits(ModelType) { return ml::ComputeUnits::cpuAndNeuralEngine; }

ml::MultiArray ANEOptimizer::createZeroCopyView(const ml::MultiArray& source, const ml::Shape& shape,
                                                std::int64_t offset) {
    // A negative dimension passes this test, and the array type's own error for it leaves this
    // method unconverted, since the handler below takes ANEMemoryError alone.
    if (ANEMemoryUtils::viewExceedsSource(source, offset, shape)) {
        throw ANEOptimizerError(-2, "View exceeds source array bounds");
    }
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Only a view whose padded rows reach past the source gets here.
        throw ANEOptimizerError(-2, "View exceeds source array bounds");
    }
}

void ANEOptimizer::prefetchToNeuralEngine(const ml::MultiArray& array) {
    auto count = array.count();
    // An empty array has no first element, and count - 1 would be -1.
    if (count < 1) return;
    volatile double first = array.value(0);
    volatile double last = array.value(count - 1);
    (void)first;
    (void)last;
}

ml::MultiArray ANEOptimizer::convertToFloat16(const ml::MultiArray& input) {
    if (input.dataType() != ml::MultiArrayDataType::float32) {
        throw ANEOptimizerError(-3, "Input must be float32");
    }
    auto output = createANEAlignedArray(input.shape(), ml::MultiArrayDataType::float16);
    // The block conversion walks count() consecutive elements, which is right only if neither side
    // has gaps. For [2, 20] the output rows are 32 apart, so the values go through copyValues; the
    // 12 padding elements per row are not part of the result.
    if (input.isContiguous() && output.isContiguous()) {
        dsp::convertFloatToHalf(input.data<float>(), output.data<std::uint16_t>(),
                                static_cast<std::size_t>(input.count()));
    } else {
        // Padded rows on either side: pair the elements by logical index, never by memory order.
        output.copyValues(input);
    }
    return output;
}

}  // namespace sonvale
