#pragma once
// A weight blob file ("weights/weight.bin"), mapped read-only into memory, never copied
// whole. The program names a blob by the file offset of its 64-byte metadata record; the
// record gives the data's type code, size and offset. Every field is checked against the
// file's size and the tensor type the program declares before a byte of data is read.
//
// Layout (little-endian): a 64-byte header {uint32 count, uint32 version = 2, zeros}; per blob
// a record {uint32 sentinel 0xDEADBEEF, uint32 type code, uint64 size in bytes, uint64 data
// offset, uint64 padding bits, 32 reserved bytes} on a 64-byte boundary, followed by its data.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/MIL/Tensor.hpp"

namespace ml::mil {

/// Type codes of the blob records.
enum class BlobDataType : std::uint32_t {
    float16 = 1,
    float32 = 2,
    uint8 = 3,
    int8 = 4,
    bfloat16 = 5,
    int16 = 6,
    uint16 = 7,
    int4 = 8,
    uint1 = 9,
    uint2 = 10,
    uint4 = 11,
    uint3 = 12,
    uint6 = 13,
    int32 = 14,
    uint32 = 15,
};

constexpr std::uint32_t blobSentinel = 0xDEADBEEF;
constexpr std::uint32_t blobFileVersion = 2;

/// The record type code that stores elements of this declared type (fp32 -> 2, ...), or
/// nothing for types a blob cannot hold (bool, string, fp64, int64, uint64).
std::optional<BlobDataType> blobDataType(DType type);

class BlobFile {
public:
    /// Maps the file and checks its header. Throws ModelError (invalidBundle) naming the file
    /// when it cannot be opened, is shorter than the header, or has another version.
    static std::shared_ptr<const BlobFile> open(const std::filesystem::path& path);
    ~BlobFile();
    BlobFile(const BlobFile&) = delete;
    BlobFile& operator=(const BlobFile&) = delete;

    /// The tensor of the record at this offset, of the declared type. float32 data is viewed in
    /// the mapping (kept alive by the tensor); fp16/bf16 are widened, integers and sub-byte types
    /// unpacked. Throws ModelError (invalidBundle) when the offset is past the end or not a
    /// record (sentinel), the record's type differs from the declared type, or its size
    /// differs from what the declared shape needs.
    Tensor read(std::uint64_t recordOffset, const TensorType& declared) const;

    /// Tells the kernel the mapped pages are not needed now (after widening every blob): the
    /// resident size then counts the computed weights, not the file too.
    void releasePages() const;

    std::uint64_t size() const { return size_; }
    std::uint32_t blobCount() const { return count_; }
    const std::filesystem::path& path() const { return path_; }

private:
    BlobFile() = default;
    std::filesystem::path path_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t count_ = 0;
    std::weak_ptr<const BlobFile> self_;
};

/// Writes blob files: appends records and returns the offset to name in the program.
class BlobFileWriter {
public:
    BlobFileWriter();
    /// Appends one blob of raw data (already in the record type's layout) and returns the
    /// offset of its metadata record. `paddingBits` is for sub-byte types.
    std::uint64_t append(BlobDataType type, const void* data, std::uint64_t sizeInBytes, std::uint64_t paddingBits = 0);
    /// The whole file's bytes.
    const std::string& bytes();
    /// Writes the file (creating its folder).
    void write(const std::filesystem::path& path);

private:
    std::string bytes_;
    std::uint32_t count_ = 0;
};

}  // namespace ml::mil
