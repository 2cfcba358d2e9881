/*
 * Checks how vocabularies are read from JSON and from the line-based simple format, given as
 * strings or as files, and how a configuration is written back. The JSON path cleans terms and
 * logs what it found; the simple format cleans them without those warnings. Failures must arrive
 * as CustomVocabularyError with the fitting case, not as an exception of the JSON library. Tests
 * that look at warnings keep a LogCapture alive around the call, and file tests write into a
 * ScratchFolder of their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

namespace {

using sonvale::CustomVocabularyContext;
using sonvale::CustomVocabularyError;
using sonvale::CustomVocabularyTerm;
using testsupport::ScratchFolder;
using Strings = std::vector<std::string>;

// Redirects the log to a sink of its own for as long as the object lives. The destructor sets no
// sink instead of restoring an earlier one, so two captures must not overlap: the end of the inner
// one would also cut off the outer one.
class LogCapture {
public:
    LogCapture() { oslog::setSink(sink_); }
    ~LogCapture() { oslog::setSink(nullptr); }
    // The vocabulary's warnings are logged with type error, so that type is the one to filter on,
    // together with the category. Records of other categories are left out.
    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.category == "CustomVocabulary" && record.type == oslog::LogType::error) lines.push_back(record.message);
        return lines;
    }

private:
    // Initialised before the constructor's body runs, so setSink receives a finished sink.
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

// The nested braces give an object whose "terms" is an array holding one object. dump() escapes
// control characters, so a tab or bell in the text still makes a valid document and reaches the
// clean-up of the term.
std::string termsJson(const std::string& termText) {
    return nlohmann::json{{"terms", {{{"text", termText}}}}}.dump();
}

TEST(CustomVocabularyJson, SanitisesTermsAndLogsTheirWarnings) {
    struct Case {
        std::string text;
        std::optional<std::string> kept;  // nullopt: dropped
        Strings warnings;
    };
    // Spaces around a JSON term are kept, while the simple format trims them. The hyphen and
    // apostrophe of "O'Neil-Smith" raise no warning, so in "GPT-4" it is the digit that counts
    // both as a number and as an unusual character. A term that vanishes logs two lines, one for
    // the control character and one for the skip. The literal is split before "be" because b and e
    // are hex digits and would be read as part of the \x8B escape.
    const Case cases[] = {
        {"Caf\xC3\xA9", "Caf\xC3\xA9", {"Term 'Caf\xC3\xA9': contains diacritics - consider adding ASCII alias"}},
        {"GPT-4", "GPT-4", {"Term 'GPT-4': contains numbers, contains unusual characters"}},
        {"New York", "New York", {}},
        {"  spaced  ", "  spaced  ", {}},
        {"O'Neil-Smith", "O'Neil-Smith", {}},
        {"New\tYork", "NewYork", {"Term 'New\\u{0009}York': contains control characters"}},
        {"\t",
         std::nullopt,
         {"Term '\\u{0009}': contains control characters", "Term '\\u{0009}' is empty after sanitization, skipping"}},
        // Invisible characters that are not whitespace are stripped too, and the log line
        // shows them escaped instead of writing them raw.
        {"Ku\xE2\x80\x8B" "be\x07", "Kube", {"Term 'Ku\\u{200B}be\\u{0007}': contains control characters"}},
        {"a\xC2\xA0\x1B[2Jb", "a[2Jb", {"Term 'a\xC2\xA0\\u{001B}[2Jb': contains control characters, contains numbers, contains unusual characters"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the lines of one term are not counted for the next.
        LogCapture log;
        const auto context = CustomVocabularyContext::fromJson(termsJson(c.text));
        if (c.kept) {
            // ASSERT leaves the test at once, which keeps terms[0] from being read on an empty
            // list.
            ASSERT_EQ(context.terms.size(), 1U) << c.text;
            EXPECT_EQ(context.terms[0].text(), *c.kept);
        } else {
            EXPECT_TRUE(context.terms.empty()) << c.text;
        }
        EXPECT_EQ(log.warnings(), c.warnings) << c.text;
    }
}

TEST(CustomVocabularyJson, ReadsTermsThresholdsAndAliases) {
    // Unknown keys are present at both levels and must be ignored. The three later terms cover
    // aliases that clean up to nothing, explicit nulls, and a capital outside ASCII.
    const std::string document = R"({
        "alpha": 0.7, "minCtcScore": -9, "minSimilarity": 0.6, "minCombinedConfidence": 0.61, "minTermLength": 4,
        "unknown": {"ignored": true},
        "terms": [
            {"text": "Kubernetes", "weight": 2.5, "aliases": ["k8s", "\t", "kube", "kube"], "tokenIds": [1, 2],
             "ctcTokenIds": [7], "extra": 1},
            {"text": "Postgres", "aliases": ["\n", "\u200B\t"]},
            {"text": "Postgres", "aliases": null, "weight": null},
            {"text": "\u00C9COLE"}
        ]})";
    const auto context = CustomVocabularyContext::fromJson(document);
    EXPECT_FLOAT_EQ(context.alpha, 0.7F);
    EXPECT_FLOAT_EQ(context.minCtcScore, -9.0F);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.6F);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.61F);
    EXPECT_EQ(context.minTermLength, 4);
    ASSERT_EQ(context.terms.size(), 4U);
    // The tab alias is gone, but "kube" stays twice: aliases are cleaned, not deduplicated.
    const CustomVocabularyTerm expectedFirst("Kubernetes", 2.5F, Strings{"k8s", "kube", "kube"},
                                             std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{7});
    EXPECT_EQ(context.terms[0], expectedFirst);
    EXPECT_EQ(context.terms[0].textLowercased(), "kubernetes");
    // Aliases that all sanitise to nothing leave no list at all.
    EXPECT_FALSE(context.terms[1].aliases().has_value());
    // The first "Postgres" has aliases that vanish, the second has null for aliases and weight.
    // Both must end up as the same term, so null counts as absent.
    EXPECT_EQ(context.terms[1], context.terms[2]);
    // Lower-casing covers letters outside ASCII: É becomes é. The literal is split because the c
    // of "cole" is a hex digit and would extend the escape.
    EXPECT_EQ(context.terms[3].textLowercased(), "\xC3\xA9" "cole");
}

TEST(CustomVocabularyJson, EmptyTermsGiveDefaultThresholds) {
    // An empty list is a valid vocabulary, unlike a missing or null one, and a null threshold
    // falls back to its default just as an absent one does.
    const auto context = CustomVocabularyContext::fromJson(R"({"terms": [], "alpha": null})");
    EXPECT_TRUE(context.terms.empty());
    EXPECT_FLOAT_EQ(context.alpha, 0.5F);
    EXPECT_FLOAT_EQ(context.minCtcScore, -12.0F);
    EXPECT_EQ(context.minSimilarity, 0.52F);
    EXPECT_EQ(context.minCombinedConfidence, 0.54F);
    EXPECT_EQ(context.minTermLength, 3);
}

TEST(CustomVocabularyJson, MalformedDocumentsFailWithAClearError) {
    // Several entries are well-formed JSON with a value that does not fit its field:
    // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit id, and 1e300 is beyond
    // the range of float. The byte 0xFF occurs in no valid UTF-8 text. The 100000 open brackets
    // must end in the same error instead of exhausting the stack.
    const std::string documents[] = {
        "",
        "{",
        "[]",
        R"({"alpha": 0.5})",
        R"({"terms": null})",
        R"({"terms": {}})",
        R"({"terms": [{"weight": 1}]})",
        R"({"terms": [{"text": 5}]})",
        R"({"terms": ["plain"]})",
        R"({"terms": [{"text": "a", "aliases": "b"}]})",
        R"({"terms": [{"text": "a", "aliases": [1]}]})",
        R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
        R"({"terms": [{"text": "a", "tokenIds": [18446744073709551615]}]})",
        R"({"terms": [{"text": "a", "weight": "heavy"}]})",
        R"({"terms": [{"text": "a", "weight": 1e300}]})",
        R"({"terms": [], "minTermLength": 2.5})",
        R"({"terms": [], "alpha": true})",
        "{\"terms\": [{\"text\": \"\xFF\"}]}",
        std::string(100000, '[') ,
    };
    for (const auto& document : documents) {
        try {
            (void)CustomVocabularyContext::fromJson(document);
            // Cut to 60 characters so that the very long document does not flood the failure
            // message.
            ADD_FAILURE() << "accepted: " << document.substr(0, 60);
        } catch (const CustomVocabularyError& error) {
            EXPECT_EQ(error.errorCase(), CustomVocabularyError::Case::decodingFailed);
            EXPECT_EQ(std::string(error.what()).rfind("Invalid vocabulary JSON: ", 0), 0U) << error.what();
        }
    }
}

TEST(CustomVocabularyJson, EncodingWritesOnlyPresentValues) {
    sonvale::CustomVocabularyConfig config;
    // 0.25 here and 1.5 below are exact in binary. A float such as 0.1F would differ from the
    // double parsed out of the expected JSON, and the comparison would fail.
    config.alpha = 0.25F;
    config.minTermLength = 5;
    config.terms.emplace_back("Kube", std::nullopt, Strings{"k8s"});
    config.terms.emplace_back("Helm", 1.5F, std::nullopt, std::vector<std::int64_t>{4});
    // Comparing parsed values rather than text leaves key order and spacing free.
    const auto encoded = nlohmann::json::parse(config.encodeJson());
    EXPECT_EQ(encoded, nlohmann::json::parse(R"({"alpha": 0.25, "minTermLength": 5, "terms": [
        {"text": "Kube", "aliases": ["k8s"]}, {"text": "Helm", "weight": 1.5, "tokenIds": [4]}]})"));
    const auto decoded = sonvale::CustomVocabularyConfig::decodeJson(config.encodeJson());
    EXPECT_EQ(decoded.terms, config.terms);
    EXPECT_EQ(decoded.alpha, config.alpha);
    // The configuration keeps an absent threshold absent, while the context read from JSON fills
    // in a default such as -12.
    EXPECT_FALSE(decoded.minCtcScore.has_value());
}

TEST(CustomVocabularySimpleFormat, ReadsTermsAliasesAndComments) {
    // Besides \n, the lines end in \r\n, \r, \v, \f, U+0085, U+2028 and U+2029, and all of these
    // must count as line breaks. A "#" starts a comment only at the beginning of a line, after any
    // indentation. The last two lines carry control characters, one inside a term and one as a
    // whole term.
    const std::string content =
        "# header comment\n"
        "   # indented comment\n"
        "\n"
        "Kubernetes: k8s, kube ,, cube\r\n"
        "word # note\r\n"
        "a:b:c\r"
        ": orphan alias\v"
        "Helm\f"
        "Helm\xC2\x85"
        "Caf\xC3\xA9\xE2\x80\xA8"
        "\t  Padded  \t\xE2\x80\xA9"
        "Tab\tbed: \x07, ok\n"
        "\x07\x08: ghost\n";
    LogCapture log;
    const auto context = CustomVocabularyContext::fromSimpleFormat(content);
    struct Expected {
        std::string text;
        std::optional<Strings> aliases;
    };
    // The first colon ends the term, so "a:b:c" gives "a" with the single alias "b:c". Empty
    // aliases are dropped, as in "kube ,, cube", and so are lines whose term is empty, before or
    // after cleaning. A repeated term such as "Helm" is kept twice.
    const std::vector<Expected> expected = {
        {"Kubernetes", Strings{"k8s", "kube", "cube"}},
        {"word # note", std::nullopt},
        {"a", Strings{"b:c"}},
        {"Helm", std::nullopt},
        {"Helm", std::nullopt},
        {"Caf\xC3\xA9", std::nullopt},
        {"Padded", std::nullopt},
        {"Tabbed", Strings{"ok"}},
    };
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text(), expected[i].text) << i;
        EXPECT_EQ(context.terms[i].aliases(), expected[i].aliases) << i;
        // The simple format has no place for a weight, so its terms get 10 instead of staying
        // without one.
        EXPECT_EQ(context.terms[i].weight(), 10.0F) << i;
        EXPECT_FALSE(context.terms[i].tokenIds().has_value());
        EXPECT_FALSE(context.terms[i].ctcTokenIds().has_value());
    }
    // "Café" and the tab in "Tab\tbed" would each log a warning when read from JSON; here they
    // must not.
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_FLOAT_EQ(context.alpha, 0.5F);
    EXPECT_EQ(context.minTermLength, 3);
}

TEST(CustomVocabularySimpleFormat, CarriageReturnLineFeedLoadsLikeLineFeed) {
    const auto unix = CustomVocabularyContext::fromSimpleFormat("alpha: a1\nbeta\n");
    const auto windows = CustomVocabularyContext::fromSimpleFormat("alpha: a1\r\nbeta\r\n");
    EXPECT_EQ(unix.terms, windows.terms);
}

// Editors on some systems start a UTF-8 file with a byte-order mark: it is no part of the
// first line, so a first-line comment stays a comment.
TEST(CustomVocabularyFiles, AByteOrderMarkIsNotPartOfTheFirstLine) {
    ScratchFolder folder;
    struct Case {
        const char* content;
        Strings terms;
    };
    // The last file holds the mark alone and must load as an empty vocabulary, not fail.
    const Case cases[] = {
        {"\xEF\xBB\xBF# team terms\nKubernetes\n", {"Kubernetes"}},
        {"\xEF\xBB\xBF  # indented\nHelm\n", {"Helm"}},
        {"\xEF\xBB\xBFKubernetes: k8s\n", {"Kubernetes"}},
        {"\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases) {
        const auto context = CustomVocabularyContext::loadFromSimpleFormat(folder.write("bom.txt", c.content));
        Strings terms;
        for (const auto& term : context.terms) terms.push_back(term.text());
        EXPECT_EQ(terms, c.terms) << c.content;
    }
    const auto json = CustomVocabularyContext::load(folder.write("bom.json", "\xEF\xBB\xBF" + termsJson("Helm")));
    ASSERT_EQ(json.terms.size(), 1U);
    EXPECT_EQ(json.terms[0].text(), "Helm");
}

TEST(CustomVocabularyFiles, FilesThatCannotBeReadFailWithTheirReason) {
    ScratchFolder folder;
    const auto good = folder.write("vocab.txt", "Kubernetes\n");
    EXPECT_EQ(CustomVocabularyContext::loadFromSimpleFormat(good).terms.size(), 1U);
    EXPECT_EQ(CustomVocabularyContext::load(folder.write("vocab.json", termsJson("Helm"))).terms.size(), 1U);

    // In UTF-8, 0xE9 opens a three-byte sequence, and the newline after it is no continuation
    // byte, so the text is invalid.
    const auto latin1 = folder.write("latin1.txt", "Caf\xE9\n");
    const auto huge = folder / "huge.txt";
    {
        // Seeking to the limit and writing one byte gives a file of maximumFileSize + 1 bytes, the
        // smallest that is too large, without producing its content. The enclosing block closes
        // the stream, so the byte is on file before the loaders look.
        std::ofstream stream(huge, std::ios::binary);
        stream.seekp(static_cast<std::streamoff>(CustomVocabularyContext::maximumFileSize));
        stream.put('x');
    }
    struct Case {
        std::filesystem::path path;
        bool json;
        CustomVocabularyError::Case expected;
    };
    const Case cases[] = {
        {folder / "missing.txt", false, CustomVocabularyError::Case::fileUnreadable},
        {folder / "missing.json", true, CustomVocabularyError::Case::fileUnreadable},
        {latin1, false, CustomVocabularyError::Case::invalidUtf8},
        {huge, false, CustomVocabularyError::Case::fileTooLarge},
        {huge, true, CustomVocabularyError::Case::fileTooLarge},
        {folder.write("bad.json", "{\"terms\": [}"), true, CustomVocabularyError::Case::decodingFailed},
    };
    for (const auto& c : cases) {
        try {
            if (c.json)
                (void)CustomVocabularyContext::load(c.path);
            else
                (void)CustomVocabularyContext::loadFromSimpleFormat(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const CustomVocabularyError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.path << ": " << error.what();
            // The message has to name the file, whichever loader and reason it was.
            EXPECT_NE(std::string(error.what()).find(c.path.filename().string()), std::string::npos) << error.what();
        }
    }
}

}  // namespace
