#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using tokenizers::Tokenizer;
using tokenizers::TokenizerError;
using Ids = std::vector<std::int64_t>;

// A small SentencePiece-style vocabulary: word-initial pieces carry U+2581.
nlohmann::json unigramTokenizer() {
    return nlohmann::json::parse(R"({
        "version": "1.0",
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "model": {"type": "Unigram", "unk_id": 0, "vocab": [
            ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581kube", -3.0], ["rnetes", -4.0], ["\u2581ku", -2.5],
            ["be", -2.5], ["r", -3.0], ["n", -3.0], ["e", -3.0], ["t", -3.0], ["s", -3.0],
            ["\u2581hi", -1.0], ["\u2581kubernetes", -20.0], ["\u2581kube", -1.0]
        ]}
    })");
}

TEST(Tokenizer, UnigramSegmentationPicksTheBestScoringPath) {
    const auto tokenizer = Tokenizer::fromJson(unigramTokenizer().dump(), "{}");
    struct Case {
        std::string text;
        Ids ids;
    };
    const Case cases[] = {
        {"kubernetes", {2, 3}},         // -7 beats the single piece at -20 and ku+be+... paths
        {"Kubernetes", {2, 3}},         // lower-cased first
        {"hi kube", {11, 2}},           // the first of two equal pieces keeps its id
        {"hi  hi", {11, 1, 11}},        // a doubled space leaves a lone word boundary
        {"hi \xE2\x82\xAC\xE2\x82\xAC", {11, 1, 0}},  // unknown characters fuse into one <unk>
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
}

// Lower-casing covers every script, as the tokenizer files mean it: a capital the pieces only
// hold in lower case ("É", "Ö", "Σ") is that lower-case piece, not an unknown character.
TEST(Tokenizer, LowercaseNormalizerLowersEveryLetter) {
    const auto tokenizer = Tokenizer::fromJson(R"({
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "model": {"type": "Unigram", "unk_id": 0, "vocab": [
            ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581\u00e9", -1.0], ["mile", -1.0], ["\u2581\u00f6", -1.0], ["l", -1.0],
            ["\u2581\u03c3", -1.0], ["\u03bf\u03c6\u03b9\u03b1", -1.0]
        ]}
    })", "{}");
    const struct {
        std::string text;
        Ids ids;
    } cases[] = {
        {"\u00c9mile", {2, 3}},            // Émile
        {"\u00d6L", {4, 5}},               // ÖL
        {"\u03a3\u039f\u03a6\u0399\u0391", {6, 7}},  // ΣΟΦΙΑ
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
}

TEST(Tokenizer, PiecesOfSeveralBytesMatchWholeCharactersOnly) {
    // Pieces that share leading bytes with other pieces or stop inside a character, and text
    // with malformed bytes: a piece is matched only where it ends at a character's end.
    const auto tokenizer = Tokenizer::fromJson(R"({
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "model": {"type": "Unigram", "unk_id": 0, "vocab": [
            ["<unk>", 0.0], ["\u2581", -2.0], ["\u00e9", -2.0], ["e", -2.0], ["\u0301", -2.5],
            ["\u65e5\u672c", -1.0], ["\u65e5", -2.0], ["\u672c", -2.0], ["\u2581\u65e5\u672c\u8a9e", -1.5],
            ["ab", -1.0], ["abc", -1.5], ["a", -2.0], ["b", -2.0], ["c", -2.0], ["\u2581\u00e9", -1.0]
        ]}
    })", "{}");
    const struct {
        std::string text;
        Ids ids;
    } cases[] = {
        {"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {14, 5, 0}},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE6\x9C\xAC\xE6\x97\xA5", {8, 1, 7, 6}},
        {"e\xCC\x81 abcab", {1, 3, 4, 1, 10, 9}},
        {"\xC3( ab", {1, 0, 1, 9}},  // a lead byte takes the byte after it along as one character
        {"\xFF\xFE" "ab \xE6\x97", {1, 0, 9, 1, 0}},
        {"abc\xE6\x97\xA5\xC3\xA9", {1, 10, 6, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << testing::PrintToString(c.text);
}

TEST(Tokenizer, WithoutUnknownTokenUncoveredTextIsLeftOutOrFallsBackToBytes) {
    auto json = unigramTokenizer();
    json["model"]["unk_id"] = nullptr;
    EXPECT_EQ(Tokenizer::fromJson(json.dump(), "{}").encode("hi \xC3\xA9"), (Ids{11, 1}));
    json["model"]["byte_fallback"] = true;
    json["model"]["vocab"].push_back({"<0xC3>", -5.0});
    json["model"]["vocab"].push_back({"<0xA9>", -5.0});
    EXPECT_EQ(Tokenizer::fromJson(json.dump(), "{}").encode("hi \xC3\xA9"), (Ids{11, 1, 14, 15}));
}

TEST(Tokenizer, UnsupportedOrMalformedFilesAreRefused) {
    struct Case {
        std::string tokenizer;
        std::string config;
        std::string messagePart;
    };
    auto with = [](const char* pointer, nlohmann::json value) {
        auto json = unigramTokenizer();
        json[nlohmann::json::json_pointer(pointer)] = std::move(value);
        return json.dump();
    };
    const Case cases[] = {
        {"{", "{}", "tokenizer.json"},
        {unigramTokenizer().dump(), "[", "tokenizer_config.json"},
        {unigramTokenizer().dump(), "[]", "tokenizer_config.json"},
        {"[]", "{}", "not an object"},
        {with("/model/type", "BPE"), "{}", "unsupported model \"BPE\""},
        {with("/model/vocab/2", "piece"), "{}", "vocab entry 2"},
        {with("/model/vocab", 5), "{}", "\"vocab\" is not an array"},
        {with("/model/unk_id", 99), "{}", "unk_id"},
        {with("/normalizer", nlohmann::json{{"type", "Precompiled"}}), "{}", "unsupported normalizer"},
        {with("/pre_tokenizer", nlohmann::json{{"type", "ByteLevel"}}), "{}", "unsupported pre_tokenizer"},
        {with("/pre_tokenizer/replacement", 3), "{}", "replacement"},
        {with("/pre_tokenizer/prepend_scheme", "sometimes"), "{}", "prepend_scheme"},
    };
    for (const auto& c : cases) {
        try {
            (void)Tokenizer::fromJson(c.tokenizer, c.config);
            ADD_FAILURE() << "accepted " << c.tokenizer.substr(0, 80);
        } catch (const TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos) << error.what();
        }
    }
}

// Sequences are read by recursion: one nested thousands deep once overflowed the stack. The
// nesting bound refuses it while parsing; a sequence of ordinary depth still reads.
TEST(Tokenizer, DeeplyNestedSequencesAreRefusedWhileParsing) {
    auto nested = [](const char* listKey, const std::string& inner, int depth) {
        const std::string open = std::string(R"({"type": "Sequence", ")") + listKey + "\": [";
        std::string text;
        text.reserve((open.size() + 2) * std::size_t(depth) + inner.size());
        for (int level = 0; level < depth; ++level) text += open;
        text += inner;
        for (int level = 0; level < depth; ++level) text += "]}";
        return text;
    };
    auto tokenizerWith = [](const char* key, const std::string& value) {
        std::string text = unigramTokenizer().dump();
        text.pop_back();  // the closing brace
        return text + ",\"" + key + "\": " + value + "}";
    };
    const std::string lowercase = R"({"type": "Lowercase"})";
    const std::string whitespace = R"({"type": "WhitespaceSplit"})";
    auto shallow = unigramTokenizer();
    shallow.erase("normalizer");
    shallow.erase("pre_tokenizer");
    std::string shallowText = shallow.dump();
    shallowText.pop_back();
    const std::string readable = shallowText + ",\"normalizer\": " + nested("normalizers", lowercase, 100) +
                                 ",\"pre_tokenizer\": " + nested("pretokenizers", whitespace, 100) + "}";
    EXPECT_EQ(Tokenizer::fromJson(readable, "{}").encode("RN"), (Ids{6, 7}));  // lower-cased

    struct Case {
        const char* name;
        std::string tokenizer;
        std::string config;
        std::string expected;
    };
    const Case cases[] = {
        {"normalizer", tokenizerWith("normalizer", nested("normalizers", lowercase, 40000)), "{}",
         "tokenizer.json: "},
        {"pre_tokenizer", tokenizerWith("pre_tokenizer", nested("pretokenizers", whitespace, 40000)), "{}",
         "tokenizer.json: "},
        {"config", unigramTokenizer().dump(), std::string(40000, '[') + std::string(40000, ']'),
         "tokenizer_config.json: "},
    };
    for (const auto& c : cases) {
        try {
            (void)Tokenizer::fromJson(c.tokenizer, c.config);
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const TokenizerError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
            EXPECT_NE(message.find("nests deeper than 256 levels"), std::string::npos) << message;
        }
    }
}

// Each step of the chain may lengthen the text, and the steps multiply: ten Replaces of "a" by
// "aa" make a letter 1024 letters, forty would make it a terabyte while encoding a term. A
// chain that could lengthen text past 1024 times, prepend more than 64 KiB, or that holds
// more than 64 steps, is refused when loading; the ordinary chains read.
TEST(Tokenizer, ChainsThatCouldLengthenTextWithoutBoundAreRefused) {
    // The steps come as a vector: a braced list of one json value would be that value itself
    // under some compilers, not an array holding it.
    using Steps = std::vector<nlohmann::json>;
    auto tokenizerWith = [](const Steps& normalizers, nlohmann::json preTokenizer = nullptr) {
        auto json = unigramTokenizer();
        json["normalizer"] = {{"type", "Sequence"}, {"normalizers", nlohmann::json(normalizers)}};
        json["pre_tokenizer"] = std::move(preTokenizer);
        return json.dump();
    };
    auto repeated = [](int count, const nlohmann::json& step) { return Steps(count, step); };
    const nlohmann::json doubling = {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "aa"}};
    const nlohmann::json spaceToMark = {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}};
    const nlohmann::json strip = {{"type", "Strip"}};
    auto metaspace = [](const std::string& replacement) {
        return nlohmann::json{{"type", "Metaspace"}, {"replacement", replacement}, {"prepend_scheme", "always"}};
    };
    auto prepend = [](std::size_t bytes) { return nlohmann::json{{"type", "Prepend"}, {"prepend", std::string(bytes, 'x')}}; };

    struct Case {
        const char* name;
        std::string tokenizer;
        bool accepted;
    };
    const Case cases[] = {
        {"space to mark, lower case, Metaspace",
         tokenizerWith({spaceToMark, {{"type", "Lowercase"}}}, metaspace("▁")), true},
        {"ten doublings", tokenizerWith(repeated(10, doubling)), true},
        {"eleven doublings", tokenizerWith(repeated(11, doubling)), false},
        {"forty doublings", tokenizerWith(repeated(40, doubling)), false},
        {"a space become 1025 bytes", tokenizerWith({}, metaspace(std::string(1025, '_'))), false},
        {"64 KiB prepended", tokenizerWith({prepend(64 * 1024)}), true},
        {"one byte more prepended", tokenizerWith({prepend(64 * 1024 + 1)}), false},
        {"64 steps", tokenizerWith(repeated(64, strip)), true},
        {"65 steps", tokenizerWith(repeated(65, strip)), false},
        {"65 pre-tokenizers",
         tokenizerWith({}, {{"type", "Sequence"}, {"pretokenizers", nlohmann::json(repeated(65, {{"type", "WhitespaceSplit"}}))}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW((void)Tokenizer::fromJson(c.tokenizer, "{}"));
            continue;
        }
        try {
            (void)Tokenizer::fromJson(c.tokenizer, "{}");
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("tokenizer.json: ", 0), 0u) << error.what();
        }
    }
    // The longest chain still encodes: "a" became 1024 letters, each its own piece.
    auto json = nlohmann::json::parse(tokenizerWith(repeated(10, doubling)));
    json["model"]["vocab"].push_back({"a", -1.0});
    EXPECT_EQ(Tokenizer::fromJson(json.dump(), "{}").encode("a"), Ids(1024, 14));
}

TEST(Tokenizer, FolderNeedsBothFiles) {
    testsupport::ScratchFolder folder;
    EXPECT_THROW((void)Tokenizer::fromFolder(folder.path()), TokenizerError);
    folder.write("tokenizer.json", unigramTokenizer().dump());
    EXPECT_THROW((void)Tokenizer::fromFolder(folder.path()), TokenizerError);
    folder.write("tokenizer_config.json", R"({"model_max_length": 512})");
    EXPECT_EQ(Tokenizer::fromFolder(folder.path()).encode("hi"), (Ids{11}));
}

}  // namespace
