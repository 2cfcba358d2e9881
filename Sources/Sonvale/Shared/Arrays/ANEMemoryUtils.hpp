#pragma once
// Neural-Engine friendly arrays: 64-byte aligned memory whose innermost rows are padded to
// whole tiles of 16 elements, and views that share another array's memory.

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

struct ANEMemoryUtils {
    /// Byte alignment of every allocated array and the granule of its allocation size.
    static constexpr int aneAlignment = 64;
    /// The innermost dimension's row length is rounded up to a multiple of this many elements.
    static constexpr int aneTileSize = 16;

    /// The failures of this family. Like the platform errors it stands in for, it carries no
    /// description of its own: what() is the generic "operation couldn't be completed" text.
    class ANEMemoryError : public Error {
    public:
        enum class Case { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Case errorCase);
        Case errorCase() const { return case_; }
        friend bool operator==(const ANEMemoryError& a, const ANEMemoryError& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };

    /// Row-major strides in elements with the innermost row padded to a multiple of 16:
    /// [2, 3, 20] -> [96, 32, 1]; [1, 80, 15] -> [1280, 16, 1]; [5] -> [1]; [] -> [].
    static ml::Shape calculateOptimalStrides(const ml::Shape& shape);
    /// float16 2 bytes, float64 8 bytes, every other type 4 bytes.
    static int getElementSize(ml::MultiArrayDataType dataType);
    /// Bytes an aligned array of this shape takes: stride(0) x d0 x element size rounded up
    /// to a multiple of 64, at least 64. Nothing when the size does not fit in memory.
    static std::optional<std::size_t> alignedAllocationSize(const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// An array over fresh 64-byte aligned memory with the optimal strides; it frees the
    /// memory when its last handle goes. zeroClear sets every byte to 0, otherwise the
    /// contents are undefined. Throws ANEMemoryError(allocationFailed) when memory cannot
    /// be had, ml::ModelError when the array cannot be made (a negative dimension).
    static ml::MultiArray createAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType, bool zeroClear);
    /// A view of the source's memory starting `offset` elements in, with the given strides
    /// (the optimal strides of the view's shape when none). It neither owns nor retains the
    /// source. Throws ANEMemoryError(invalidShape) when (elements of the view + offset)
    /// exceed the source's elements, or when the view's strided reach would pass the end of
    /// the source's memory.
    static ml::MultiArray createZeroCopyView(const ml::MultiArray& source, std::int64_t offset, const ml::Shape& shape,
                                             const std::optional<ml::Shape>& strides = std::nullopt);
    /// Whether a view of `shape` starting `offset` elements into the source would pass the
    /// source's elements (offset + elements of the view, counted without wrapping around), or
    /// starts before it. A shape with a negative dimension is left to the array type to refuse.
    static bool viewExceedsSource(const ml::MultiArray& source, std::int64_t offset, const ml::Shape& shape);
    /// Reads the array's data pointer, type and element count and discards them.
    static void prefetchForANE(const ml::MultiArray& array);
};

}  // namespace sonvale
