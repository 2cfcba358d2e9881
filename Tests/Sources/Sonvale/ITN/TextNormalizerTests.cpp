#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "Sonvale/ITN/TextNormalizer.hpp"

namespace {

using sonvale::ASRPerformanceMetrics;
using sonvale::ASRResult;
using sonvale::TextNormalizer;
using sonvale::TokenTiming;

// Looked up through the program's own handle, as the normaliser does. (A lookup through
// RTLD_DEFAULT would tie the library to the program and keep it from being unloaded.)
bool symbolInProcess(const char* name) { return dlsym(dlopen(nullptr, RTLD_NOW), name) != nullptr; }

// Loads one of the stand-in libraries into the process with global visibility, as a host
// program that ships the library would, and unloads it again so that later tests of the
// same process see a process without it.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW | RTLD_GLOBAL)) {}
    ~LoadedLibrary() {
        if (handle_ == nullptr) return;
        dlclose(handle_);
        if (void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            ADD_FAILURE() << path_ << " stayed loaded; later tests of this process would see it";
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    int outstandingTexts() const { return reinterpret_cast<int (*)()>(dlsym(handle_, "fake_nemo_outstanding"))(); }
    std::string lastCall() const {
        return reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_nemo_last_call"))();
    }

private:
    std::string path_;
    void* handle_;
};

ASRResult sampleResult(std::string text) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = 0.75f;
    result.duration = 2.5;
    result.processingTime = 0.125;
    result.tokenTimings = std::vector<TokenTiming>{{" five", 12, 0.08, 0.16, 0.9f}, {" percent", 13, 0.16, 0.24, 0.6f}};
    ASRPerformanceMetrics metrics;
    metrics.totalProcessingTime = 0.125;
    metrics.rtfx = 20;
    result.performanceMetrics = metrics;
    result.ctcDetectedTerms = std::vector<std::string>{"Quillora"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    return result;
}

TEST(AmbiguousWordFilter, CollapsesSpacingOnlyWhenAPieceIsAnAmbiguousWord) {
    struct Row {
        const char* input;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"two  ordinary  words", "two  ordinary  words"},  // nothing ambiguous: spacing kept
        {"  five  percent  ", "five percent"},             // runs and ends dropped
        {"Dot  com", "Dot com"},                           // any letter case
        {"COLON", "COLON"},
        {"dot,  com", "dot,  com"},                        // punctuation attached: not the word
        {"a\tb  slash", "a\tb slash"},                     // tabs belong to the pieces
        {"hash\ttag  x", "hash\ttag  x"},
        {"pipe\nnext  line", "pipe\nnext  line"},
        {"", ""},
        {"   ", "   "},
        {" period ", "period"},
        {"plus  dash  pipe  hash  slash", "plus dash pipe hash slash"},
        {"periods  dots", "periods  dots"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TextNormalizer::filterAmbiguousWords(row.input), row.expected) << "input: " << row.input;
    }
}

class WithoutLibrary : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(symbolInProcess("nemo_normalize")) << "a stand-in library is still loaded"; }
};

TEST_F(WithoutLibrary, EveryTextPassesUnchangedAndRuleCallsDoNothing) {
    for (TextNormalizer* normalizer : {&TextNormalizer::shared(), new TextNormalizer()}) {
        EXPECT_FALSE(normalizer->isNativeAvailable());
        for (const char* text : {"five  percent  dot", "", "  spaced  "}) {
            EXPECT_EQ(normalizer->normalize(std::string_view(text)), text);
            EXPECT_EQ(normalizer->normalizeSentence(text), text);
            EXPECT_EQ(normalizer->normalizeSentence(text, 3), text);
        }
        normalizer->addRule("quillora", "Quillora");
        EXPECT_EQ(normalizer->ruleCount(), 0);
        EXPECT_FALSE(normalizer->removeRule("quillora"));
        normalizer->clearRules();
        EXPECT_EQ(normalizer->version(), std::nullopt);

        const ASRResult result = sampleResult("five  percent");
        EXPECT_EQ(normalizer->normalize(result), result);  // performance metrics included
        if (normalizer != &TextNormalizer::shared()) delete normalizer;
    }
}

TEST_F(WithoutLibrary, ALibraryWithoutOneRequiredFunctionCountsAsAbsent) {
    LoadedLibrary library(FAKE_NEMO_NO_VERSION);
    ASSERT_TRUE(library.loaded()) << dlerror();
    ASSERT_TRUE(symbolInProcess("nemo_normalize"));

    const TextNormalizer normalizer;
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize(std::string_view("five percent")), "five percent");
    EXPECT_EQ(normalizer.normalizeSentence("five  percent"), "five  percent");
    // The optional functions are present in that library, yet none is used.
    normalizer.addRule("a", "b");
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(library.outstandingTexts(), 0);
}

class WithFullLibrary : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library.loaded()) << dlerror(); }
    LoadedLibrary library{FAKE_NEMO_FULL};
};

TEST_F(WithFullLibrary, FunctionsAreFoundInTheRunningProcess) {
    const TextNormalizer normalizer;
    EXPECT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "fake-nemo 1.2.3");
}

TEST_F(WithFullLibrary, EachEntryReachesItsOwnLibraryFunction) {
    const TextNormalizer normalizer;
    struct Row {
        std::string (*call)(const TextNormalizer&, const std::string&);
        const char* input;
        const char* expected;
        const char* libraryCall;
    };
    const std::vector<Row> rows{
        // normalize never filters: the double space stays.
        {[](const TextNormalizer& n, const std::string& t) { return n.normalize(std::string_view(t)); },
         "five  percent", "5  %", "normalize"},
        // The sentence call filters first when an ambiguous word is present ...
        {[](const TextNormalizer& n, const std::string& t) { return n.normalizeSentence(t); }, "five  percent",
         "[s] 5 %", "sentence"},
        // ... and leaves the spacing alone otherwise.
        {[](const TextNormalizer& n, const std::string& t) { return n.normalizeSentence(t); }, "one  two",
         "[s] 1  2", "sentence"},
        {[](const TextNormalizer& n, const std::string& t) { return n.normalizeSentence(t, 4); }, " two  dot ",
         "[span] 2 .", "span 4"},
        // An answer cut inside a character ("café" without its last byte) is read as UTF-8:
        // U+FFFD stands there instead of a stray byte that later readers (JSON) refuse.
        {[](const TextNormalizer& n, const std::string& t) { return n.normalize(std::string_view(t)); },
         "cafe one", "caf\uFFFD 1", "normalize"},
        {[](const TextNormalizer& n, const std::string& t) { return n.normalizeSentence(t); }, "cafe one",
         "[s] caf\uFFFD 1", "sentence"},
        {[](const TextNormalizer& n, const std::string& t) { return n.normalizeSentence(t, 4); }, "cafe one",
         "[span] caf\uFFFD 1", "span 4"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(normalizer, row.input), row.expected) << row.input;
        EXPECT_EQ(library.lastCall(), row.libraryCall) << row.input;
    }
    EXPECT_EQ(library.outstandingTexts(), 0) << "every returned text is handed back to nemo_free_string";
}

TEST_F(WithFullLibrary, ANullAnswerGivesBackTheTextThatWasPassedIn) {
    const TextNormalizer normalizer;
    EXPECT_EQ(normalizer.normalize(std::string_view("<null>  dot")), "<null>  dot");
    // The sentence and span calls were given the filtered text, so that is what comes back.
    EXPECT_EQ(normalizer.normalizeSentence(" <null>  dot "), "<null> dot");
    EXPECT_EQ(normalizer.normalizeSentence(" <null>  dot ", 9), "<null> dot");
    EXPECT_EQ(library.outstandingTexts(), 0);
}

TEST_F(WithFullLibrary, ATextHoldingANulIsNotCutShortAtIt) {
    // The library's texts end at the first NUL: what follows one must not be lost.
    const TextNormalizer normalizer;
    using namespace std::string_literals;
    const std::string text = "one\0two five"s;
    EXPECT_EQ(normalizer.normalize(std::string_view(text)), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    // Filtered as usual, then given back as when the library has no answer.
    const std::string spaced = " dot  one\0two "s;
    EXPECT_EQ(normalizer.normalizeSentence(spaced), "dot one\0two"s);
    EXPECT_EQ(normalizer.normalizeSentence(spaced, 4), "dot one\0two"s);
    const ASRResult result = sampleResult(text);
    EXPECT_EQ(normalizer.normalize(result), result);
    EXPECT_EQ(library.outstandingTexts(), 0);

    // Nor is a rule made for, or taken from, the form before the NUL.
    normalizer.clearRules();
    normalizer.addRule("one\0two"s, "X");
    normalizer.addRule("two", "2\0X"s);
    EXPECT_EQ(normalizer.ruleCount(), 0);
    normalizer.addRule("quillora", "Quillora");
    EXPECT_FALSE(normalizer.removeRule("quillora\0sonvale"s));
    EXPECT_EQ(normalizer.ruleCount(), 1);
    normalizer.clearRules();
}

TEST_F(WithFullLibrary, CustomRulesLiveInTheLibrary) {
    const TextNormalizer first;
    const TextNormalizer second;
    first.clearRules();
    first.addRule("quillora", "Quillora™");
    first.addRule("sonvale", "Sonvale");
    EXPECT_EQ(second.ruleCount(), 2) << "rules are shared by every instance";
    EXPECT_EQ(second.normalize(std::string_view("quillora dot sonvale")), "Quillora™ . Sonvale");
    EXPECT_TRUE(second.removeRule("quillora"));
    EXPECT_FALSE(first.removeRule("quillora"));
    EXPECT_EQ(first.ruleCount(), 1);
    first.clearRules();
    EXPECT_EQ(second.ruleCount(), 0);
}

TEST_F(WithFullLibrary, AChangedResultKeepsEverythingButTextAndMetrics) {
    const TextNormalizer normalizer;
    const ASRResult result = sampleResult("five  percent");
    const ASRResult normalized = normalizer.normalize(result);

    EXPECT_EQ(normalized.text, "[s] 5 %");
    EXPECT_EQ(library.lastCall(), "sentence");
    EXPECT_EQ(normalized.performanceMetrics, std::nullopt);
    ASRResult expected = result;
    expected.text = normalized.text;
    expected.performanceMetrics.reset();
    EXPECT_EQ(normalized, expected);  // confidence, times, token timings and terms unchanged
}

TEST_F(WithFullLibrary, AnUnchangedResultIsReturnedAsItWas) {
    const TextNormalizer normalizer;
    const ASRResult result = sampleResult("<null> here");  // the library gives no answer
    EXPECT_EQ(normalizer.normalize(result), result);
}

class WithRequiredFunctionsOnly : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library.loaded()) << dlerror(); }
    LoadedLibrary library{FAKE_NEMO_REQUIRED};
};

TEST_F(WithRequiredFunctionsOnly, SentenceAndSpanCallsFallBackToNormalizeOnTheFilteredText) {
    const TextNormalizer normalizer;
    ASSERT_TRUE(normalizer.isNativeAvailable());
    // Its version text is cut inside a character: read as UTF-8, as every answer of the library.
    EXPECT_EQ(normalizer.version(), "fake-nemo caf\uFFFD");
    EXPECT_EQ(normalizer.normalizeSentence("five  dot", 7), "5 .");
    EXPECT_EQ(library.lastCall(), "normalize");
    EXPECT_EQ(normalizer.normalizeSentence("one  two"), "1  2");
    EXPECT_EQ(library.lastCall(), "normalize");
    EXPECT_EQ(normalizer.normalize(sampleResult("five  percent")).text, "5 %");

    normalizer.addRule("a", "b");
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("a"));
    normalizer.clearRules();
    EXPECT_EQ(library.outstandingTexts(), 0);
}

}  // namespace
