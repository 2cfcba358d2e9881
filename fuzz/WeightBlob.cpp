// A weight blob file ("weights/weight.bin"): its header checked when opened, then every
// record the first bytes of the input name read with a declared type and shape. A bad file,
// offset, type or size is a ModelError; nothing reads outside the mapping.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/ML/MIL/BlobFile.hpp"
#include "Platform/ML/MIL/Tensor.hpp"
#include "Platform/ML/ModelError.hpp"

namespace {

// The declarations a program can give a blob constant, one per byte value.
constexpr ml::mil::DType declaredTypes[] = {
    ml::mil::DType::fp32, ml::mil::DType::fp16,  ml::mil::DType::bf16,  ml::mil::DType::int8,
    ml::mil::DType::uint8, ml::mil::DType::int16, ml::mil::DType::uint16, ml::mil::DType::int32,
    ml::mil::DType::uint32, ml::mil::DType::int4, ml::mil::DType::uint4, ml::mil::DType::uint1,
    ml::mil::DType::uint2, ml::mil::DType::uint3, ml::mil::DType::uint6,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "weights" / "weight.bin";
    // The request: 4 declarations of (type byte, 2 dimension bytes, offset of 8 bytes),
    // then the file.
    constexpr std::size_t requestSize = 4 * 11;
    if (size < requestSize) return 0;
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data) + requestSize, size - requestSize));

    try {
        auto blobs = ml::mil::BlobFile::open(file);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t* request = data + i * 11;
            ml::mil::TensorType declared;
            declared.dtype = declaredTypes[request[0] % std::size(declaredTypes)];
            declared.shape = {request[1], request[2]};
            std::uint64_t offset;
            std::memcpy(&offset, request + 3, sizeof offset);
            try {
                auto tensor = blobs->read(offset, declared);
                (void)tensor;
            } catch (const ml::ModelError&) {
            }
        }
    } catch (const ml::ModelError&) {
    }
    return 0;
}
