#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SentencePieceFixtures.hpp"

using namespace testsupport;
using sonvale::SentencePieceProto;
using sonvale::SentencePieceTokenizer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string marker = "\xE2\x96\x81";

TEST(SentencePieceProtoTest, ReadsTextAndScoreAndSkipsEveryOtherField) {
    // A piece with extra fields of every skippable wire type, a repeated text (later wins),
    // a piece without score and one without text, and top-level fields that are not pieces.
    const std::string eightBytes(8, '\x01');
    const std::string busyPiece = key(7, 0) + varint(300) + lengthDelimited(1, "old") + key(9, 1) + eightBytes +
                                  lengthDelimited(1, "new") + float32Field(2, -2.5f) + float32Field(11, 1.0f) +
                                  lengthDelimited(12, "ignored");
    const std::string bytes = key(3, 0) + varint(5) + lengthDelimited(1, busyPiece) + key(4, 1) + eightBytes +
                              lengthDelimited(1, lengthDelimited(1, "x")) + lengthDelimited(1, float32Field(2, 4.0f)) +
                              key(5, 5) + "abcd";
    EXPECT_THAT(SentencePieceProto::parse(bytes),
                ElementsAre(SentencePieceProto::Piece{"new", -2.5f}, SentencePieceProto::Piece{"x", 0.0f},
                            SentencePieceProto::Piece{"", 4.0f}));
    EXPECT_THAT(SentencePieceProto::parse(""), IsEmpty());
    EXPECT_THAT(SentencePieceProto::parse(lengthDelimited(2, "trainer settings")), IsEmpty());
}

TEST(SentencePieceProtoTest, FieldsOfAnUnexpectedWireTypeAreSkipped) {
    // A top-level field 1 as a varint and a piece text field sent as 32 bits are not pieces or texts.
    const std::string bytes = key(1, 0) + varint(9) + lengthDelimited(1, key(1, 5) + "abcd" + float32Field(2, 1.5f));
    EXPECT_THAT(SentencePieceProto::parse(bytes), ElementsAre(SentencePieceProto::Piece{"", 1.5f}));
}

TEST(SentencePieceProtoTest, MalformedFilesFailWithTheirReason) {
    using Error = SentencePieceProto::ParseError;
    const std::string piece = pieceMessage("ab", 1.0f);
    const struct {
        const char* what;
        std::string bytes;
        Error expected;
    } cases[] = {
        {"group at top level", key(5, 3), Error::invalidData},
        {"group end inside a piece", lengthDelimited(1, key(4, 4)), Error::invalidData},
        {"wire type 6", key(1, 6), Error::invalidData},
        {"eleven-byte varint", std::string(10, '\x80') + '\x01', Error::invalidData},
        {"tenth varint byte continues", key(3, 0) + std::string(9, '\xFF') + '\x81', Error::invalidData},
        {"piece length past the file", key(1, 2) + varint(piece.size() + 1) + piece, Error::unexpectedEnd},
        {"key varint cut short", std::string(1, '\x80'), Error::unexpectedEnd},
        {"64-bit field cut short", key(3, 1) + "1234567", Error::unexpectedEnd},
        {"score past the piece", lengthDelimited(1, key(2, 5) + "ab") + "cd", Error::unexpectedEnd},
        {"text past the piece", lengthDelimited(1, key(1, 2) + varint(5) + "ab") + "cde", Error::unexpectedEnd},
        {"length beyond any offset", key(3, 2) + varint(UINT64_MAX), Error::unexpectedEnd},
        {"text not UTF-8", lengthDelimited(1, lengthDelimited(1, "\xC3\x28")), Error::invalidUtf8},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        try {
            SentencePieceProto::parse(testCase.bytes);
            ADD_FAILURE() << "parsed";
        } catch (Error error) {
            EXPECT_EQ(error, testCase.expected);
        }
    }
}

TEST(SentencePieceProtoTest, TenByteVarintKeepsBitSixtyThree) {
    // A varint field of ten bytes whose last byte is 1 is valid and skipped.
    const std::string bytes = key(3, 0) + std::string(9, '\xFF') + '\x01' + lengthDelimited(1, pieceMessage("a", 1.0f));
    EXPECT_THAT(SentencePieceProto::parse(bytes), ElementsAre(SentencePieceProto::Piece{"a", 1.0f}));
}

TEST(SentencePieceTokenizerTest, BuildsIdsLastDuplicateWinsAndMeasuresScalars) {
    const SentencePieceTokenizer tokenizer(modelFile({{"ab", -1.0f}, {marker + "é", -1.0f}, {"ab", -3.0f}}));
    EXPECT_EQ(tokenizer.pieces().size(), 3u);
    EXPECT_EQ(tokenizer.pieceToId().at("ab"), 2);
    EXPECT_EQ(tokenizer.maxPieceLength(), 2u);
    // The later id is produced even though the earlier entry has the better score.
    EXPECT_THAT(tokenizer.encode("abab"), ElementsAre(2, 2));  // no marker piece: it is dropped alone
    EXPECT_EQ(SentencePieceTokenizer("").maxPieceLength(), 0u);
}

TEST(SentencePieceTokenizerTest, EncodesSpacesAsBoundaryMarkers) {
    const SentencePieceTokenizer tokenizer(modelFile({{marker, -1.0f}, {"a", -1.0f}, {"\t", -1.0f}}));
    EXPECT_THAT(tokenizer.encode(""), IsEmpty());
    EXPECT_THAT(tokenizer.encode(" "), ElementsAre(0, 0));
    EXPECT_THAT(tokenizer.encode("a a"), ElementsAre(0, 1, 0, 1));
    EXPECT_THAT(tokenizer.encode("a\ta"), ElementsAre(0, 1, 2, 1));  // a tab is no boundary
}

TEST(SentencePieceTokenizerTest, PicksTheSegmentationWithTheLargestScoreSum) {
    const struct {
        float markerWord, marker, word;
        std::vector<int> expected;
    } cases[] = {
        {-1.0f, -1.0f, -1.0f, {0}},        // one piece beats two
        {-5.0f, -1.0f, -1.0f, {1, 2}},     // two cheap pieces beat one costly piece
        {-2.0f, -1.0f, -1.0f, {0}},        // equal totals: the longer final piece
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.markerWord);
        const SentencePieceTokenizer tokenizer(
            modelFile({{marker + "hello", testCase.markerWord}, {marker, testCase.marker}, {"hello", testCase.word}}));
        EXPECT_EQ(tokenizer.encode("hello"), testCase.expected);
    }
}

TEST(SentencePieceTokenizerTest, EqualTotalsKeepTheLongerFinalPiece) {
    // "▁abc" as ▁a + bc or ▁ab + c, both -2: the final piece starting earlier wins.
    const SentencePieceTokenizer tokenizer(
        modelFile({{marker + "a", -1.0f}, {"bc", -1.0f}, {marker + "ab", -1.0f}, {"c", -1.0f}}));
    EXPECT_THAT(tokenizer.encode("abc"), ElementsAre(0, 1));
}

TEST(SentencePieceTokenizerTest, AnUncoveredCharacterIsDroppedAlone) {
    // No piece holds the emoji; the words around it keep their whole-word pieces instead of
    // being spelled letter by letter.
    const SentencePieceTokenizer tokenizer(modelFile({{marker + "hi", -1.0f}, {"yo", -1.0f}, {marker, -3.0f},
                                                      {"h", -3.0f}, {"i", -3.0f}, {"y", -3.0f}, {"o", -3.0f}}));
    EXPECT_THAT(tokenizer.encode("hi\xF0\x9F\x98\x80yo"), ElementsAre(0, 1));
    EXPECT_THAT(tokenizer.encode("hi \xF0\x9F\x98\x80 yo"), ElementsAre(0, 2, 2, 1));
    // Letters without a piece of their own, covered by no longer piece either, vanish one by one.
    EXPECT_THAT(tokenizer.encode("hiqy"), ElementsAre(0, 5));
    EXPECT_THAT(SentencePieceTokenizer("").encode("anything"), IsEmpty());
}

TEST(SentencePieceTokenizerTest, PiecesWithoutAFiniteScoreAreNeverChosen) {
    const SentencePieceTokenizer tokenizer(modelFile({{marker, -1.0f},
                                                      {"a", std::numeric_limits<float>::quiet_NaN()},
                                                      {"b", -std::numeric_limits<float>::infinity()},
                                                      {"ab", -1.0f}}));
    EXPECT_THAT(tokenizer.encode("ab"), ElementsAre(0, 3));
    EXPECT_THAT(tokenizer.encode("ba"), ElementsAre(0));
}

TEST(SentencePieceTokenizerTest, MatchesPiecesByCanonicalEquivalence) {
    const std::string precomposed = "\xC3\xA9";   // é
    const std::string decomposed = "e\xCC\x81";   // e + combining acute
    const SentencePieceTokenizer tokenizer(modelFile({{marker, -1.0f}, {precomposed, -1.0f}, {"xy", -1.0f}}));
    EXPECT_THAT(tokenizer.encode(decomposed), ElementsAre(0, 1));
    EXPECT_THAT(tokenizer.encode(precomposed), ElementsAre(0, 1));
}

}  // namespace
