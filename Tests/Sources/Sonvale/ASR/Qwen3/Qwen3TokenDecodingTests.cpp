// From generated ids to the transcript: the transcript marker, the byte-level characters,
// lossy UTF-8 and trimming.

#include <gtest/gtest.h>

#include <set>

#include "Sonvale/ASR/Qwen3/Qwen3TokenDecoding.hpp"

namespace {

using sonvale::bpeUnicodeToByte;
using sonvale::decodeTokens;
using TokenIds = std::vector<std::int64_t>;

constexpr std::int64_t kTextMarker = 151704;

// Byte-level spellings: "Ġ" (U+0120) is a space, "Ċ" (U+010A) a line feed; "Ã©" are the two
// bytes of "é"; "ä½łå¥½" the six bytes of "你好"; "Ģ" is the byte 0x80; "ðŁ" the first two
// bytes of a four-byte character.
const sonvale::Qwen3AsrModels::Vocabulary vocabulary{
    {1, "ĠHello"}, {2, "Ġworld"}, {3, "language"}, {4, "ĠEnglish"}, {5, "Ċ"}, {6, "caf"}, {7, "Ã©"},
    {8, "ä½łå¥½"}, {9, "Ã"},     {10, "Ġend"},    {11, "Ģ"}, {12, "x☃y"}, {13, "Ġ"}, {14, "ðŁ"},
};

TEST(Qwen3TokenDecoding, TheByteTableCoversEveryByteOnce) {
    const auto& table = bpeUnicodeToByte();
    ASSERT_EQ(table.size(), 256u);
    std::set<int> bytes;
    for (const auto& [scalar, byte] : table) bytes.insert(byte);
    EXPECT_EQ(bytes.size(), 256u);
    struct Row {
        std::uint32_t scalar;
        int byte;
    };
    for (const auto& row : {Row{'A', 'A'}, Row{33, 33}, Row{126, 126}, Row{161, 161}, Row{172, 172}, Row{174, 174},
                            Row{255, 255}, Row{0x100, 0x00}, Row{0x10A, 0x0A}, Row{0x120, 0x20}, Row{0x121, 0x7F},
                            Row{0x142, 0xA0}, Row{0x143, 0xAD}}) {
        SCOPED_TRACE(row.scalar);
        ASSERT_TRUE(table.count(row.scalar));
        EXPECT_EQ(table.at(row.scalar), row.byte);
    }
    EXPECT_FALSE(table.count(0x20));
    EXPECT_FALSE(table.count(0xAD));
    EXPECT_FALSE(table.count(0x144));
}

TEST(Qwen3TokenDecoding, DecodesTheIdsAfterTheTranscriptMarker) {
    struct Row {
        const char* what;
        TokenIds ids;
        std::string text;
    };
    const Row rows[] = {
        {"after the marker", {3, 4, kTextMarker, 1, 2}, "Hello world"},
        {"no marker: everything", {3, 4, 1, 2}, "language English Hello world"},
        {"only the first marker counts", {3, kTextMarker, 1, kTextMarker, 2}, "Hello world"},
        {"marker last", {1, 2, kTextMarker}, ""},
        {"no ids", {}, ""},
        {"unknown ids contribute nothing", {999, kTextMarker, 1, 999, 2, -5}, "Hello world"},
        {"two-byte characters", {kTextMarker, 6, 7}, "café"},
        {"three-byte characters", {8}, "你好"},
        {"inner line feed kept, outer white space trimmed", {13, 5, 1, 5, 2, 5, 13}, "Hello\n world"},
        {"characters outside the table are dropped", {12}, "xy"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodeTokens(row.ids, vocabulary), row.text);
    }
}

TEST(Qwen3TokenDecoding, InvalidBytesCostOnlyTheirOwnSequence) {
    struct Row {
        const char* what;
        TokenIds ids;
        std::string text;
    };
    const Row rows[] = {
        // The first byte of "é" alone, then more words: the words keep their spaces.
        {"cut character in the middle", {1, 9, 2, 10}, "Hello world end"},
        {"cut character at the end", {1, 2, 6, 9}, "Hello worldcaf"},
        {"cut four-byte character at the end", {8, 14}, "你好"},
        {"lone continuation byte", {1, 11, 2}, "Hello world"},
        {"cut character before a valid one", {9, 7}, "é"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodeTokens(row.ids, vocabulary), row.text);
    }
}

}  // namespace
