/*
 * Checks the weight file format from both ends: records appended by the writer are inspected as
 * raw bytes, then written to disk, opened and read back as tensors. The offset that append returns
 * is the only link between a record and its later read, and the reader is also given the type and
 * shape it should find there. The last test damages a good file one field at a time and checks the
 * message of each error, some raised on opening and the others on reading a record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Platform/ML/MIL/BlobFile.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::mil::BlobDataType;
using ml::mil::BlobFile;
using ml::mil::BlobFileWriter;
using ml::mil::DType;
using ml::mil::TensorType;

std::string bytesOf(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// Runs an action that must throw a ModelError for an invalid bundle and returns its message for
// the caller to search. Any other exception type escapes and fails the test; no exception at all
// records a failure and returns an empty string, so the caller's remaining cases still run.
std::string expectError(const std::function<void()>& action) {
    try {
        action();
    } catch (const ml::ModelError& error) {
        EXPECT_EQ(error.code(), ml::ModelError::Code::invalidBundle);
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(MilBlobFile, RecordsFollowTheFileLayout) {
    BlobFileWriter writer;
    std::vector<float> first(500, 1.5f);
    std::vector<float> second(500, -2.0f);
    // The first record starts right after the 64-byte file header.
    EXPECT_EQ(writer.append(BlobDataType::float32, first.data(), 2000), 64u);
    EXPECT_EQ(writer.append(BlobDataType::float32, second.data(), 2000), 2176u);  // 128 + 2000, rounded up to 64
    const std::string& bytes = writer.bytes();
    std::uint32_t count = 0;
    std::uint32_t version = 0;
    std::memcpy(&count, bytes.data(), 4);
    std::memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[64]), 0xEF);  // sentinel, little-endian
    EXPECT_EQ(static_cast<unsigned char>(bytes[67]), 0xDE);
    std::uint64_t dataOffset = 0;
    // The data offset sits 16 bytes into the record and counts from the start of the file. The
    // record's own header takes 64 bytes, so the data begins at 2176 + 64 = 2240.
    std::memcpy(&dataOffset, bytes.data() + 2176 + 16, 8);
    EXPECT_EQ(dataOffset, 2240u);
}

TEST(MilBlobFile, UnpacksEveryStoredType) {
    testsupport::ScratchFolder scratch;
    BlobFileWriter writer;
    struct Case {
        TensorType type;
        std::uint64_t offset;
        std::vector<float> expected;
    };
    std::vector<Case> cases;
    // Appends one record and keeps the returned offset beside the type and the floats expected
    // from it. The padding is the number of unused bits in the last byte, needed where the
    // elements do not fill whole bytes.
    auto add = [&](DType dtype, BlobDataType code, ml::Shape shape, std::string bytes, std::vector<float> expected,
                   std::uint64_t padding = 0) {
        cases.push_back({{dtype, shape}, writer.append(code, bytes.data(), bytes.size(), padding), std::move(expected)});
    };
    std::vector<float> floats = {0.5f, -1.25f, 3e-8f, 1e30f};
    add(DType::fp32, BlobDataType::float32, {2, 2}, bytesOf(floats.data(), 16), floats);
    std::vector<std::uint16_t> halves = {0x3c00, 0xc000, 0x0001, 0x7bff};  // 1, -2, smallest subnormal, 65504
    add(DType::fp16, BlobDataType::float16, {4}, bytesOf(halves.data(), 8), {1, -2, 5.9604645e-8f, 65504});
    // A bfloat16 is the upper half of a float32: 0x3f80 stands for 0x3f800000, which is 1, and
    // 0xc0a0 for 0xc0a00000, which is -5.
    std::vector<std::uint16_t> brains = {0x3f80, 0xc0a0};
    add(DType::bf16, BlobDataType::bfloat16, {2}, bytesOf(brains.data(), 4), {1, -5});
    // The explicit length matters: without it the string would end at the zero byte in the middle.
    add(DType::int8, BlobDataType::int8, {3}, std::string("\x80\x00\x7f", 3), {-128, 0, 127});
    add(DType::uint8, BlobDataType::uint8, {3}, std::string("\xff\x00\x07", 3), {255, 0, 7});
    // 1 << 30 is a power of two, so it converts to float exactly and can be compared without
    // tolerance.
    std::vector<std::int32_t> ints = {-7, 1 << 30};
    add(DType::int32, BlobDataType::int32, {2}, bytesOf(ints.data(), 8), {-7, 1 << 30});
    std::vector<std::int16_t> shorts = {-300, 300};
    add(DType::int16, BlobDataType::int16, {2}, bytesOf(shorts.data(), 4), {-300, 300});
    // 4-bit, low nibble first: 0x21 -> 1, 2; 0xF8 -> 8 (-8 as int4), 15 (-1 as int4).
    add(DType::uint4, BlobDataType::uint4, {4}, std::string("\x21\xf8", 2), {1, 2, 8, 15});
    // The same two bytes as for uint4, now sign-extended from four bits: 8 becomes -8 and 15
    // becomes -1.
    add(DType::int4, BlobDataType::int4, {2, 2}, std::string("\x21\xf8", 2), {1, 2, -8, -1});
    // 1-bit, 10 elements in 2 bytes with 6 padding bits.
    add(DType::uint1, BlobDataType::uint1, {10}, std::string("\x05\x02", 2), {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 6);
    // 3-bit elements straddle bytes: values 1..5 packed LSB-first = bits 001 010 011 100 101.
    {
        std::uint32_t packed = 0;
        // Five 3-bit values fill 15 bits of two bytes, which leaves one padding bit. The sum is
        // 0x58D1, stored as D1 58 on a little-endian host; the value 3 takes bits 6 to 8 and so
        // crosses the byte boundary.
        for (int i = 0; i < 5; ++i) packed |= static_cast<std::uint32_t>(i + 1) << (3 * i);
        add(DType::uint3, BlobDataType::uint3, {5}, bytesOf(&packed, 2), {1, 2, 3, 4, 5}, 1);
    }
    // 6-bit: 63, 0, 42, 1 in 3 bytes.
    {
        // Four 6-bit values fill 24 bits exactly, so there is no padding: 0x06A03F, stored as 3F
        // A0 06.
        std::uint32_t packed = 63u | (0u << 6) | (42u << 12) | (1u << 18);
        add(DType::uint6, BlobDataType::uint6, {4}, bytesOf(&packed, 3), {63, 0, 42, 1});
    }
    auto path = scratch.path() / "weights" / "weight.bin";
    writer.write(path);

    auto file = BlobFile::open(path);
    EXPECT_EQ(file->blobCount(), cases.size());
    for (const auto& c : cases) {
        auto tensor = file->read(c.offset, c.type);
        EXPECT_EQ(tensor.shape(), c.type.shape) << c.type.text();
        EXPECT_EQ(tensor.toFloats(), c.expected) << c.type.text();
    }
    // fp32 data is viewed in the mapping, not copied; it outlives the file handle.
    auto viewed = file->read(cases[0].offset, cases[0].type);
    file.reset();
    EXPECT_EQ(viewed.toFloats(), floats);
}

TEST(MilBlobFile, MalformedFilesAndRecordsAreClearErrors) {
    testsupport::ScratchFolder scratch;
    std::vector<float> values(20, 1.0f);
    BlobFileWriter writer;
    // The record starts at 64, its data at 128 and ends at 208; padding to a multiple of 64 makes
    // the file 256 bytes, the size the messages below quote.
    const auto offset = writer.append(BlobDataType::float32, values.data(), 80);
    const std::string good = writer.bytes();
    auto writeFile = [&](const std::string& name, const std::string& bytes) {
        auto path = scratch.path() / name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    // Overwrites the low width bytes of a value in a copy of the good file, so each case differs
    // from it in one field only.
    auto patched = [&](std::size_t at, std::uint64_t value, std::size_t width) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &value, width);
        return bytes;
    };

    struct FileCase {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const FileCase fileCases[] = {
        {"empty", "", "is truncated: 0 bytes"},
        {"short header", good.substr(0, 40), "is truncated: 40 bytes"},
        {"version 1", patched(4, 1, 4), "has storage version 1; only version 2 is supported"},
    };
    for (const auto& c : fileCases) {
        auto path = writeFile(c.name, c.bytes);
        auto message = expectError([&] { BlobFile::open(path); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
    EXPECT_NE(expectError([&] { BlobFile::open(scratch.path() / "absent.bin"); }).find("cannot be opened"), std::string::npos);

    struct RecordCase {
        const char* name;
        std::string bytes;
        std::uint64_t offset;
        TensorType type;
        std::string expected;
    };
    const TensorType declared{DType::fp32, {4, 5}};
    // Each case breaks one rule and leaves the others intact. An fp16 tensor of 4 x 10 also needs
    // 80 bytes, so only its type disagrees. A data offset of 200 plus 80 bytes ends at 280, past
    // 256. The file cut to 150 bytes keeps its record header but not its data, which ends at 208.
    // A shape of 2^40 x 2^40 has 2^80 elements, more than 64 bits can count.
    const RecordCase recordCases[] = {
        {"offset past the end", good, 4096, declared, "lies past the end of the 256-byte file"},
        {"offset inside the header", good, 0, declared, "lies past the end"},
        {"not a record", good, 128, declared, "is not a blob record (no 0xDEADBEEF sentinel)"},
        {"wrong sentinel", patched(offset, 0xDEADBEEE, 4), offset, declared, "no 0xDEADBEEF sentinel"},
        {"type disagrees", good, offset, {DType::fp16, {4, 10}}, "holds fp32 data; the program declares tensor<fp16, [4, 10]>"},
        {"size disagrees", good, offset, {DType::fp32, {4, 4}}, "holds 80 bytes; the declared tensor<fp32, [4, 4]> needs 64"},
        {"data past the end", patched(offset + 16, 200, 8), offset, declared, "running past the end of the 256-byte file"},
        {"truncated data", good.substr(0, 150), offset, declared, "running past the end of the 150-byte file"},
        {"huge shape", good, offset, {DType::fp32, {1LL << 40, 1LL << 40}}, "too large"},
        {"type a blob cannot hold", good, offset, {DType::boolean, {20}}, "cannot hold the declared type"},
    };
    for (const auto& c : recordCases) {
        auto path = writeFile(std::string("record-") + c.name, c.bytes);
        // Opening must succeed for all of these files, since their file headers are intact; it
        // stands outside expectError so that only the read may fail.
        auto file = BlobFile::open(path);
        auto message = expectError([&] { file->read(c.offset, c.type); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

}  // namespace
