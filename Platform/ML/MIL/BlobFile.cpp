/*
 * Reads tensors out of a memory-mapped weight file and builds such files in memory for writing.
 * BlobFile::open maps the file and checks its header; read then validates one record and either
 * views its floats in place or decodes the elements into a new tensor. Views share ownership of
 * the mapping through the file's weak reference to itself, which open sets last. BlobFileWriter
 * goes the other way: append adds records to a growing string whose header count stays current,
 * and write puts that string on disk.
 */
#include "Platform/ML/MIL/BlobFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Platform/ML/ModelError.hpp"

namespace ml::mil {

namespace {

constexpr std::uint64_t headerSize = 64;
constexpr std::uint64_t recordSize = 64;

template <typename T>
T readLittle(const std::uint8_t* at) {
    // Copied with memcpy because the record offset is the caller's and need not be aligned for T.
    T value;
    std::memcpy(&value, at, sizeof(T));  // the supported hosts are little-endian
    return value;
}

// Serves error messages only, so it also names codes 16 and 17, which blobDataType never returns.
// An unknown code gives null, and read then prints the number.
const char* blobTypeName(std::uint32_t code) {
    switch (code) {
        case 1: return "fp16";
        case 2: return "fp32";
        case 3: return "uint8";
        case 4: return "int8";
        case 5: return "bf16";
        case 6: return "int16";
        case 7: return "uint16";
        case 8: return "int4";
        case 9: return "uint1";
        case 10: return "uint2";
        case 11: return "uint4";
        case 12: return "uint3";
        case 13: return "uint6";
        case 14: return "int32";
        case 15: return "uint32";
        case 16: return "fp8 (E4M3FN)";
        case 17: return "fp8 (E5M2)";
        default: return nullptr;
    }
}

}  // namespace

// A type must be listed here before read accepts it. It also needs its own case in read's decoding
// switch, unless it is sub-byte, because the default there unpacks bits.
std::optional<BlobDataType> blobDataType(DType type) {
    switch (type) {
        case DType::fp16: return BlobDataType::float16;
        case DType::fp32: return BlobDataType::float32;
        case DType::bf16: return BlobDataType::bfloat16;
        case DType::uint8: return BlobDataType::uint8;
        case DType::int8: return BlobDataType::int8;
        case DType::int16: return BlobDataType::int16;
        case DType::uint16: return BlobDataType::uint16;
        case DType::int32: return BlobDataType::int32;
        case DType::uint32: return BlobDataType::uint32;
        case DType::int4: return BlobDataType::int4;
        case DType::uint1: return BlobDataType::uint1;
        case DType::uint2: return BlobDataType::uint2;
        case DType::uint3: return BlobDataType::uint3;
        case DType::uint4: return BlobDataType::uint4;
        case DType::uint6: return BlobDataType::uint6;
        default: return std::nullopt;
    }
}

std::shared_ptr<const BlobFile> BlobFile::open(const std::filesystem::path& path) {
    auto invalid = [&](const std::string& why) {
        return ModelError(ModelError::Code::invalidBundle, "Weight file " + path.filename().string() + " " + why);
    };
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw invalid("cannot be opened: " + std::string(std::strerror(errno)));
    struct stat info {};
    // A directory can be opened read-only too, so the kind is checked before the size is used.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        throw invalid("is not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Keeps the two header reads below inside the mapping, and an empty file away from mmap, which
    // rejects a zero length.
    if (size < headerSize) {
        ::close(descriptor);
        throw invalid("is truncated: " + std::to_string(size) + " bytes, shorter than its 64-byte header");
    }
    // A mapping outlives its descriptor, so the descriptor is closed at once whether or not this
    // succeeds.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapping == MAP_FAILED) throw invalid("cannot be mapped: " + std::string(std::strerror(errno)));
    // The constructor is private, so make_shared cannot reach it. Once data_ and size_ are set the
    // object owns the mapping, and the throw for a wrong version unmaps it through the destructor.
    std::shared_ptr<BlobFile> file(new BlobFile());
    file->path_ = path;
    file->data_ = static_cast<const std::uint8_t*>(mapping);
    file->size_ = size;
    file->count_ = readLittle<std::uint32_t>(file->data_);
    const auto version = readLittle<std::uint32_t>(file->data_ + 4);
    if (version != blobFileVersion) {
        throw invalid("has storage version " + std::to_string(version) + "; only version 2 is supported");
    }
    // Weak, since a shared pointer to itself would form a cycle and the file would never be
    // unmapped.
    file->self_ = file;
    return file;
}

BlobFile::~BlobFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void BlobFile::releasePages() const {
    // The addresses stay valid: a later access through a view faults the data in again from the
    // file.
    if (data_) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
}

// The checks build on one another: record bounds, sentinel, type, shape, size, then data bounds.
// Decoding starts only after all of them, so its loops need no bounds checks against the file.
Tensor BlobFile::read(std::uint64_t recordOffset, const TensorType& declared) const {
    const std::string where = path_.filename().string() + " at offset " + std::to_string(recordOffset);
    auto invalid = [&](const std::string& why) {
        return ModelError(ModelError::Code::invalidBundle, "Weight blob in " + where + " " + why);
    };
    // Subtracting only once recordOffset <= size_ is known keeps the unsigned difference from
    // wrapping. In a 256-byte file the last accepted offset is 192, as 256 - 192 = 64.
    if (recordOffset < headerSize || recordOffset > size_ || size_ - recordOffset < recordSize) {
        throw invalid("lies past the end of the " + std::to_string(size_) + "-byte file");
    }
    const std::uint8_t* record = data_ + recordOffset;
    const auto sentinel = readLittle<std::uint32_t>(record);
    if (sentinel != blobSentinel) throw invalid("is not a blob record (no 0xDEADBEEF sentinel)");
    const auto code = readLittle<std::uint32_t>(record + 4);
    const auto sizeInBytes = readLittle<std::uint64_t>(record + 8);
    const auto dataOffset = readLittle<std::uint64_t>(record + 16);
    const auto paddingBits = readLittle<std::uint64_t>(record + 24);

    auto expected = blobDataType(declared.dtype);
    if (!expected) throw invalid(std::string("cannot hold the declared type ") + declared.text());
    if (code != static_cast<std::uint32_t>(*expected)) {
        const char* actual = blobTypeName(code);
        // The temporary string behind c_str() lives until the end of this whole expression, long
        // enough to be joined into the message.
        throw invalid(std::string("holds ") + (actual ? actual : ("type code " + std::to_string(code)).c_str()) +
                      " data; the program declares " + declared.text());
    }
    if (!declared.isStatic()) throw invalid("is declared without a fixed shape: " + declared.text());
    auto count = checkedElementCount(declared.shape);
    if (!count) throw invalid("is declared with an element count too large to hold: " + declared.text());
    const int bits = subByteBits(declared.dtype);
    std::uint64_t needed = 0;
    if (bits) {
        auto totalBits = checkedProduct(*count, bits);
        if (!totalBits) throw invalid("is declared too large: " + declared.text());
        // Rounds up to whole bytes: five uint3 elements take 15 bits, so (15 + 7) / 8 = 2 bytes.
        needed = (static_cast<std::uint64_t>(*totalBits) + 7) / 8;
    } else {
        // The code already matches the declared type here. The final 4 covers the remaining
        // whole-byte types: fp32, int32 and uint32.
        std::size_t width = (code == 1 || code == 5 || code == 6 || code == 7) ? 2 : (code == 3 || code == 4) ? 1 : 4;
        auto bytes = checkedProduct(*count, static_cast<std::int64_t>(width));
        if (!bytes) throw invalid("is declared too large: " + declared.text());
        needed = static_cast<std::uint64_t>(*bytes);
    }
    // Equality is needed because the copies and loops below take their length from the declared
    // shape, not from the record.
    if (sizeInBytes != needed) {
        throw invalid("holds " + std::to_string(sizeInBytes) + " bytes; the declared " + declared.text() + " needs " +
                      std::to_string(needed));
    }
    // Only the range is checked: the shape gives the element count, so padding does not affect
    // decoding.
    if (bits && paddingBits >= 8) throw invalid("gives " + std::to_string(paddingBits) + " padding bits (at most 7)");
    if (dataOffset > size_ || size_ - dataOffset < sizeInBytes) {
        throw invalid("has data at " + std::to_string(dataOffset) + " running past the end of the " +
                      std::to_string(size_) + "-byte file");
    }
    const std::uint8_t* data = data_ + dataOffset;
    const auto n = *count;

    // The mapping starts on a page boundary, so an aligned file offset is an aligned address. Data
    // at offset 130 gives 130 % 4 = 2 and is copied below instead. The locked pointer gives the
    // view its share in the mapping.
    if (declared.dtype == DType::fp32 && dataOffset % alignof(float) == 0) {
        return Tensor::view(declared.dtype, declared.shape, data, self_.lock());
    }
    // The memory starts with unspecified contents, so every case below has to write all n
    // elements.
    Tensor tensor = Tensor::uninitialized(declared.dtype, declared.shape);
    switch (declared.dtype) {
        case DType::fp32: std::memcpy(tensor.floats(), data, static_cast<std::size_t>(needed)); break;
        // Both 16-bit float types are held as 32-bit floats in memory, while the tensor keeps the
        // declared dtype.
        case DType::fp16: {
            widenHalves(data, tensor.floats(), n);
            break;
        }
        case DType::bf16: {
            float* out = tensor.floats();
            for (std::int64_t i = 0; i < n; ++i) out[i] = bfloat16ToFloat(readLittle<std::uint16_t>(data + 2 * i));
            break;
        }
        case DType::int8: std::memcpy(tensor.int8s(), data, static_cast<std::size_t>(n)); break;
        case DType::uint8: std::memcpy(tensor.uint8s(), data, static_cast<std::size_t>(n)); break;
        // Both 16-bit integer types widen to int32, and the type read decides the sign: the bytes
        // FF FF give -1 here and 65535 in the next case.
        case DType::int16:
            for (std::int64_t i = 0; i < n; ++i) tensor.int32s()[i] = readLittle<std::int16_t>(data + 2 * i);
            break;
        case DType::uint16:
            for (std::int64_t i = 0; i < n; ++i) tensor.int32s()[i] = readLittle<std::uint16_t>(data + 2 * i);
            break;
        case DType::int32: std::memcpy(tensor.int32s(), data, static_cast<std::size_t>(needed)); break;
        // Widens to int64 because values above 2147483647 do not fit in int32.
        case DType::uint32:
            for (std::int64_t i = 0; i < n; ++i) tensor.int64s()[i] = readLittle<std::uint32_t>(data + 4 * i);
            break;
        default: {
            // Sub-byte: element i occupies bits [i*bits, i*bits+bits), least significant first.
            const std::uint32_t mask = (1u << bits) - 1u;
            for (std::int64_t i = 0; i < n; ++i) {
                // Element 1 of a uint6 blob has bit = 6 and byte = 0, so it spans bytes 0 and 1.
                // Joining the two, shifting right by 6 and masking with 63 yields it. Two bytes
                // are enough, since a shift of at most 7 plus 6 bits stays below 16.
                const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
                const std::uint64_t byte = bit / 8;
                std::uint32_t word = data[byte];
                // The last byte has no successor to join; an element starting there ends within
                // it, as the size check guarantees.
                if (byte + 1 < sizeInBytes) word |= static_cast<std::uint32_t>(data[byte + 1]) << 8;
                const std::uint32_t raw = (word >> (bit % 8)) & mask;
                if (declared.dtype == DType::int4) {
                    // Sign-extends four bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
                    tensor.int8s()[i] = static_cast<std::int8_t>(raw >= 8 ? static_cast<int>(raw) - 16 : static_cast<int>(raw));
                } else {
                    tensor.uint8s()[i] = static_cast<std::uint8_t>(raw);
                }
            }
            break;
        }
    }
    return tensor;
}

// The zeroed header already reads as a count of 0, so only the version has to be filled in.
BlobFileWriter::BlobFileWriter() : bytes_(headerSize, '\0') {
    std::uint32_t version = blobFileVersion;
    std::memcpy(bytes_.data() + 4, &version, 4);
}

// A first blob of 10 bytes gets its record at 64 and its data at 128. It ends at 138 and is padded
// to (138 + 63) / 64 * 64 = 192, where the next record starts. Size and padding are stored as
// given; they are checked only when the blob is read.
std::uint64_t BlobFileWriter::append(BlobDataType type, const void* data, std::uint64_t sizeInBytes,
                                     std::uint64_t paddingBits) {
    const std::uint64_t recordOffset = bytes_.size();
    const std::uint64_t dataOffset = recordOffset + recordSize;
    std::string record(recordSize, '\0');
    const std::uint32_t sentinel = blobSentinel;
    const auto code = static_cast<std::uint32_t>(type);
    std::memcpy(record.data(), &sentinel, 4);
    std::memcpy(record.data() + 4, &code, 4);
    std::memcpy(record.data() + 8, &sizeInBytes, 8);
    std::memcpy(record.data() + 16, &dataOffset, 8);
    std::memcpy(record.data() + 24, &paddingBits, 8);
    bytes_ += record;
    bytes_.append(static_cast<const char*>(data), static_cast<std::size_t>(sizeInBytes));
    bytes_.resize((bytes_.size() + 63) / 64 * 64, '\0');
    ++count_;
    // Rewritten on each append, so bytes() is a complete file at any point.
    std::memcpy(bytes_.data(), &count_, 4);
    return recordOffset;
}

const std::string& BlobFileWriter::bytes() { return bytes_; }

void BlobFileWriter::write(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    errno = 0;  // the stream keeps no reason of its own: the system's (a full disk, say) is in errno
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    // Closing flushes the buffer, so the test below also sees a failure on the last bytes.
    out.close();
    if (!out) {
        // EIO fills in when errno is 0, because a zero error code would read as success.
        throw std::filesystem::filesystem_error("cannot write weight file", path,
                                                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
}

}  // namespace ml::mil
