#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Utf16.hpp"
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

// The segmentation written out the plain way: every candidate of every length is composed
// canonically and looked up by its composition (a text listed twice keeps the later id); a path
// is ranked by the scalars it drops, then by its score, and the path offered first keeps a tie.
std::vector<int> referenceEncode(const std::vector<std::pair<std::string, float>>& pieces, std::string_view input) {
    auto composed = [](std::string_view text) {
        std::string out;
        for (const auto& character : text::Graphemes::canonicalCharacters(text)) out += character;
        return out;
    };
    auto scalarsOf = [](std::string_view text) {
        std::vector<std::string> scalars;
        for (char byte : text) {
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) scalars.emplace_back();
            scalars.back() += byte;
        }
        return scalars;
    };
    std::unordered_map<std::string, int> idOf;
    std::size_t longest = 0;
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        idOf[composed(pieces[id].first)] = static_cast<int>(id);
        longest = std::max(longest, scalarsOf(pieces[id].first).size());
    }
    if (input.empty()) return {};
    std::string marked = marker;
    for (char byte : text::wellFormedUtf8(input)) marked += byte == ' ' ? marker : std::string(1, byte);
    const auto scalars = scalarsOf(marked);

    struct Path {
        bool reached = false;
        std::size_t drops = 0;
        float score = 0.0f;
        std::vector<int> ids;
    };
    std::vector<Path> best(scalars.size() + 1);
    best[0].reached = true;
    auto offer = [&](std::size_t to, Path path) {
        if (!best[to].reached || path.drops < best[to].drops ||
            (path.drops == best[to].drops && path.score > best[to].score))
            best[to] = std::move(path);
    };
    for (std::size_t start = 0; start < scalars.size(); ++start) {
        const Path from = best[start];
        if (!from.reached) continue;
        bool single = false;
        std::string candidate;
        for (std::size_t length = 1; length <= longest && start + length <= scalars.size(); ++length) {
            candidate += scalars[start + length - 1];
            const auto found = idOf.find(composed(candidate));
            if (found == idOf.end()) continue;
            const float score = from.score + pieces[static_cast<std::size_t>(found->second)].second;
            if (!std::isfinite(score)) continue;
            single = single || length == 1;
            Path next = from;
            next.score = score;
            next.ids.push_back(found->second);
            offer(start + length, std::move(next));
        }
        if (!single) {
            Path next = from;
            ++next.drops;
            offer(start + 1, std::move(next));
        }
    }
    return best.back().ids;
}

TEST(SentencePieceTokenizerTest, EncodesExactlyAsThePlainSegmentation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<std::pair<std::string, float>> pieces{{marker, -2.0f}};
    for (char letter = 'a'; letter <= 'z'; ++letter)
        if (letter != 'q') pieces.emplace_back(std::string(1, letter), -4.0f);  // q and tab: no piece
    const std::vector<std::pair<std::string, float>> more{
        {marker + "the", -1.0f}, {"the", -1.5f}, {"he", -2.0f}, {"aa", -2.2f}, {"aaa", -2.5f},
        {marker + "a", -2.1f}, {marker + marker, -3.0f}, {marker + marker + marker + marker, -4.5f},
        {"\xC3\xA9", -2.0f},                      // é precomposed
        {marker + "caf\xC3\xA9", -1.0f},          // ▁café precomposed
        {"e\xCC\x81t", -1.5f},                    // ét with a combining acute
        {"\xCC\x81", -5.0f},                      // the combining acute alone
        {"c\xCC\xA7", -2.0f},                     // ç with a combining cedilla
        {"to", -1.8f}, {"\xC3\xB3", -2.0f},       // ó precomposed
        {"K", -3.0f}, {"\xE2\x84\xAA", -1.5f},    // Kelvin sign: composes to K, and as the later one takes K's place
        {"Ka", -2.0f},
        {"\xE6\x97\xA5\xE6\x9C\xAC", -1.0f}, {"\xE6\x97\xA5", -2.0f}, {"\xE6\x9C\xAC", -2.5f},  // 日本, 日, 本
        {"\xE8\xAA\x9E", -2.0f},                  // 語
        {"\xF0\x9F\x98\x80", -2.0f},              // 😀
        {"\xEF\xBF\xBD", -3.0f},                  // U+FFFD
        {"\xED\x95\x9C", -2.0f},                  // 한 precomposed
        {"ab", -1.0f}, {"ab", -2.0f},             // listed twice: the later id
        {"x", nan}, {"y", -infinity}, {"xy", -1.0f},
    };
    pieces.insert(pieces.end(), more.begin(), more.end());
    const SentencePieceTokenizer tokenizer(modelFile(pieces));

    std::vector<std::string> texts{
        "",
        "the theme",
        "The Kelvin K \xE2\x84\xAA Ka \xE2\x84\xAA" "a",
        std::string(40, 'a'),
        std::string(9, ' '),
        " ",
        "caf\xC3\xA9 cafe\xCC\x81 cafe\xCC\x81t caf\xC3\xA9t",
        "to\xCC\x81 t\xC3\xB3 \xCC\x81\xCC\x81 e\xCC\x81\xCC\xA7",  // combining marks at a piece edge
        "c\xCC\xA7 \xC3\xA7",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE6\x9C\xAC\xE6\x97\xA5",
        "\xF0\x9F\x98\x80\xE2\x98\x83 \xF0\x9F\x98\x80",  // 😀 and an uncovered ☃
        "\xC3\x28 ab \xFF\xFE \xE2\x96 end",               // malformed bytes
        "literal \xE2\x96\x81marker",
        "q\tq the",
        "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB \xED\x95\x9C",  // conjoining jamo and the composed syllable
        "xy x y abab",
    };
    // And many texts strung together from the same kinds of fragment, so that each meets each
    // at a piece edge.
    const std::vector<std::string> fragments{
        "a", "aa", "the", "The", " ", "  ", "K", "\xE2\x84\xAA", "\xC3\xA9", "e\xCC\x81", "\xCC\x81", "\xCC\xA7",
        "c", "t", "o", "\xE6\x97\xA5", "\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "\xE2\x98\x83", "\xFF", "\xE2\x96",
        "\xE2\x96\x81", "x", "y", "ab", "\xE1\x84\x92", "\xE1\x85\xA1", "q", "\t"};
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    for (int count = 0; count < 400; ++count) {
        std::string text;
        for (std::uint32_t length = 1 + next(14); length > 0; --length) text += fragments[next(static_cast<std::uint32_t>(fragments.size()))];
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(tokenizer.encode(text), referenceEncode(pieces, text));
    }
}

}  // namespace
