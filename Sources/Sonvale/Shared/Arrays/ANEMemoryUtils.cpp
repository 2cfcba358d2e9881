/*
 * Lays out arrays as padded rows in 64-byte aligned memory and builds views that borrow another
 * array's memory. calculateOptimalStrides decides the layout and alignedAllocationSize reserves
 * memory for that same layout, so a change to the padding rule has to be made in both. An array is
 * made by sizing, allocating, optionally clearing and then wrapping the block with its deleter. A
 * view passes two bounds tests, first on element count and then on strided reach, before its
 * pointer is formed. The functions share no state.
 */
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sonvale {

namespace {
// The number in the text is the enumerator's position, so allocationFailed reads "error 0" and
// invalidShape "error 1"; reordering Case changes the messages.
std::string genericDescription(ANEMemoryUtils::ANEMemoryError::Case errorCase) {
    return "The operation couldn\u2019t be completed. (Sonvale.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}
}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case errorCase)
    : Error(genericDescription(errorCase)), case_(errorCase) {}

ml::Shape ANEMemoryUtils::calculateOptimalStrides(const ml::Shape& shape) {
    ml::Shape strides(shape.size(), 1);
    if (shape.empty()) return strides;
    const std::size_t rank = shape.size();
    std::int64_t last = shape[rank - 1];
    std::int64_t padded = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
    strides[rank - 1] = 1;
    if (rank >= 2) {
        strides[rank - 2] = padded;
        // Runs from the third-last dimension outwards, because each stride builds on the one
        // inside it. For [2, 3, 20] the row stride is (20 + 15) / 16 * 16 = 32, then strides[0] =
        // 32 * 3 = 96.
        for (std::size_t k = rank - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

int ANEMemoryUtils::getElementSize(ml::MultiArrayDataType dataType) {
    switch (dataType) {
        case ml::MultiArrayDataType::float16: return 2;
        case ml::MultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

std::optional<std::size_t> ANEMemoryUtils::alignedAllocationSize(const ml::Shape& shape,
                                                                 ml::MultiArrayDataType dataType) {
    std::size_t bytes = 0;
    if (!shape.empty()) {
        for (auto dimension : shape) {
            if (dimension < 0) return std::nullopt;
        }
        // stride(0) x d0 x element size, that is the padded row times every other dimension,
        // multiplied with checks: a shape too large for memory (a model may declare one) is an
        // allocation failure, not a wrapped-around small size under an array of its shape.
        const bool empty = std::find(shape.begin(), shape.end(), 0) != shape.end();
        // An empty shape or one with a zero dimension keeps bytes at 0 and is raised to 64 at the
        // end, so even an empty array gets a real block.
        if (!empty) {
            // A single dimension is not padded.
            std::int64_t total = shape.back();
            // Traced for [2, 3, 20] in float32: the row grows from 20 to 32, times 2 and 3 gives
            // 192 elements, times 4 bytes gives 768, already a multiple of 64.
            if (shape.size() > 1) {
                if (__builtin_add_overflow(total, aneTileSize - 1, &total)) return std::nullopt;
                total = total / aneTileSize * aneTileSize;
                for (std::size_t k = 0; k + 1 < shape.size(); ++k) {
                    if (__builtin_mul_overflow(total, shape[k], &total)) return std::nullopt;
                }
            }
            // The SIZE_MAX / 2 bound leaves room to add 63 in the rounding below without wrapping.
            // Where size_t has 64 bits a non-negative total cannot exceed it; the test matters
            // where size_t is narrower.
            if (__builtin_mul_overflow(total, static_cast<std::int64_t>(getElementSize(dataType)), &total) ||
                static_cast<std::uint64_t>(total) > SIZE_MAX / 2) {
                return std::nullopt;
            }
            bytes = static_cast<std::size_t>(total);
        }
    }
    // std::aligned_alloc expects a size that is a multiple of the alignment. [5] in float16 takes
    // 10 bytes and becomes 64.
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    return bytes < static_cast<std::size_t>(aneAlignment) ? static_cast<std::size_t>(aneAlignment) : bytes;
}

ml::MultiArray ANEMemoryUtils::createAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType,
                                                  bool zeroClear) {
    // Has to come before the size computation, which also answers a negative dimension with
    // nothing and would turn it into allocationFailed.
    for (auto dimension : shape) {
        if (dimension < 0) {
            // Let the array type refuse the shape with its own error.
            return ml::MultiArray(nullptr, shape, dataType, calculateOptimalStrides(shape));
        }
    }
    auto bytes = alignedAllocationSize(shape, dataType);
    if (!bytes) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    void* memory = std::aligned_alloc(aneAlignment, *bytes);
    if (!memory) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    // Clears the whole rounded block, so the padding at the row ends is zero as well as the
    // elements.
    if (zeroClear) std::memset(memory, 0, *bytes);
    return ml::MultiArray(memory, shape, dataType, calculateOptimalStrides(shape), [](void* data) { std::free(data); });
}

// With a source of 100 elements, offset 90 admits a view of [10], which ends at 100, and refuses
// [11].
bool ANEMemoryUtils::viewExceedsSource(const ml::MultiArray& source, std::int64_t offset, const ml::Shape& shape) {
    if (offset < 0) return true;
    if (std::any_of(shape.begin(), shape.end(), [](std::int64_t dimension) { return dimension < 0; })) return false;
    // Counted with checks: a huge offset or shape that wrapped around would pass as small.
    const auto viewCount = ml::checkedElementCount(shape);
    std::int64_t end = 0;
    return !viewCount || __builtin_add_overflow(*viewCount, offset, &end) || end > source.count();
}

ml::MultiArray ANEMemoryUtils::createZeroCopyView(const ml::MultiArray& source, std::int64_t offset,
                                                  const ml::Shape& shape, const std::optional<ml::Shape>& strides) {
    if (viewExceedsSource(source, offset, shape)) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    const auto elementBytes = static_cast<std::int64_t>(ml::elementSize(source.dataType()));
    // The fallback of 0 skips the reach test; past the check above, a count can be lacking only
    // for a negative dimension, which the array constructor is left to refuse.
    const std::int64_t viewCount = ml::checkedElementCount(shape).value_or(0);
    ml::Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    // A view with padded strides reaches past offset + its element count; refuse one that
    // would reach beyond the source's memory.
    if (viewStrides.size() == shape.size() && viewCount > 0) {
        // Reach is the position of the view's last element plus one: 1 + the sum of (dimension -
        // 1) * stride. A [2, 20] view with strides [32, 1] holds 40 elements but reaches 1 + 32 +
        // 19 = 52, so a source with only 40 elements of storage passes the count test and is
        // refused here.
        std::int64_t reach = 1;
        bool wraps = false;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            std::int64_t step = 0;
            wraps = wraps || __builtin_mul_overflow(shape[k] - 1, viewStrides[k], &step) ||
                    __builtin_add_overflow(reach, step, &reach);
        }
        // Taking the larger figure admits views into a source whose storage extends past its
        // element count, as padded rows make it do.
        const std::int64_t available = std::max(source.storageExtent(), source.count());
        std::int64_t end = 0;
        if (wraps || __builtin_add_overflow(offset, reach, &end) || end > available) {
            throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
        }
    }
    // The offset counts positions in memory, padding included, not logical elements of a padded
    // source. An offset of 10 into a float32 source moves the base by 40 bytes.
    auto* base = static_cast<char*>(source.dataPointer()) + offset * elementBytes;
    return ml::MultiArray(base, shape, source.dataType(), std::move(viewStrides));
}

// Nothing is read through the pointer here, so no element is loaded; prefetchToNeuralEngine is the
// variant that reads elements.
void ANEMemoryUtils::prefetchForANE(const ml::MultiArray& array) {
    volatile const void* pointer = array.dataPointer();
    volatile auto type = static_cast<int>(array.dataType());
    volatile auto count = array.count();
    (void)pointer;
    (void)type;
    (void)count;
}

}  // namespace sonvale
