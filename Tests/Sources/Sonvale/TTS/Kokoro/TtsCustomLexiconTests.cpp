/*
 * Checks the custom pronunciation lexicon from text to lookup: parsing lines of the form word =
 * phonemes, finding a word, merging two lexicons and loading one from disk. Parsing turns each
 * entry into a list of phoneme tokens, and lookup tries the exact word first, then its lower-case
 * form, then a normalised form. Two kinds of error are kept apart: a badly formed line gives a
 * TTSError that carries its line number, while a file that cannot be read or decoded gives a
 * filesystem_error. The tests share no state, and those that need files make their own scratch
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonvale/TTS/Kokoro/TtsCustomLexicon.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::TtsCustomLexicon;
using sonvale::TTSError;
using Tokens = std::vector<std::string>;

TEST(TtsCustomLexicon, ParsesEntriesCommentsAndPhonemeCharacters) {
    // Blanks around the word and around the phonemes are trimmed, but a blank between phonemes is
    // kept as a token of its own.
    const auto lexicon = TtsCustomLexicon::parse(
        "# pronunciations\n"
        "\n"
        "  tomato =  t ə m ɑ t o  \n"
        "x = a # note\n"
        "tʃ = tʃ\n"
        "eq = a=b\n"
        "tomato = t o\n"
        "\tcafe\t=\tk e\u0301\n");
    // Six lines hold entries, yet tomato appears twice, so five words remain.
    EXPECT_EQ(lexicon.count(), 5u);
    EXPECT_EQ(lexicon.phonemes("tomato"), (Tokens{"t", " ", "o"}));  // the last line of a word counts
    // A # opens a comment only at the start of a line; after the separator it is phoneme text like
    // the rest.
    EXPECT_EQ(lexicon.phonemes("x"), (Tokens{"a", " ", "#", " ", "n", "o", "t", "e"}));
    EXPECT_EQ(lexicon.phonemes("tʃ"), (Tokens{"t", "ʃ"}));
    // The line is split at its first =, so a later one belongs to the phonemes.
    EXPECT_EQ(lexicon.phonemes("eq"), (Tokens{"a", "=", "b"}));
    // The letter and its combining accent form one token, because tokens are whole characters as a
    // reader sees them, not code points.
    EXPECT_EQ(lexicon.phonemes("cafe"), (Tokens{"k", " ", "e\u0301"}));

    const auto comments = TtsCustomLexicon::parse("\n# only comments\n   \n  # and blanks\n");
    EXPECT_TRUE(comments.isEmpty());
    EXPECT_TRUE(TtsCustomLexicon::empty().isEmpty());
}

TEST(TtsCustomLexicon, ReportsTheFirstBadLineByNumber) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"no separator", "a = b\nbroken\n", "Invalid lexicon format at line 2: missing '=' separator"},
        {"empty word", "# c\n\n = b\n", "Invalid lexicon format at line 3: empty word"},
        {"empty phonemes", "word =   \n", "Invalid lexicon format at line 1: empty phonemes for 'word'"},
        // A carriage return and line feed end one line.
        {"CR LF", "# c\r\n\r\na = b\r\nbroken\r\n", "Invalid lexicon format at line 4: missing '=' separator"},
        {"lone CR", "a = b\rbroken", "Invalid lexicon format at line 2: missing '=' separator"},
        {"line separator", "a = b\u2028\u0085broken", "Invalid lexicon format at line 3: missing '=' separator"},
        {"whitespace-only phonemes", "w = \u3000\n", "Invalid lexicon format at line 1: no valid phonemes for 'w'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            TtsCustomLexicon::parse(c.text);
            // Reached when parse returns normally; without it a text that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(std::string(error.what()), std::string("Processing failed: ") + c.message);
        }
    }
}

TEST(TtsCustomLexicon, LooksUpExactThenLowerCaseThenNormalised) {
    // The keys collide on purpose once lower-cased: Polish with polish, and Dont with DONT. The
    // second pair has no entry spelt "dont", so a rule for ties is needed.
    const TtsCustomLexicon lexicon(TtsCustomLexicon::Map{
        {"Tomato", {"t", "o"}},
        {"Polish", {"p", "o"}},
        {"polish", {"p", "ɑ"}},
        {"Dont", {"d", "1"}},
        {"DONT", {"d", "2"}},
        {"don't", {"d", "3"}},
        {"!!!", {"b", "a", "ŋ"}},
    });
    struct Case {
        const char* word;
        std::optional<Tokens> tokens;
    };
    // For "dont" the keys DONT and Dont compete, and DONT wins because O sorts before o. A curly
    // apostrophe and a trailing ! disappear in the normalised step, so both spellings reach don't.
    // "!!!" is found by its exact key, while "?!!" must find nothing: words made of punctuation
    // alone may not match each other.
    const Case cases[] = {
        {"tomato", Tokens{"t", "o"}},
        {"TOMATO", Tokens{"t", "o"}},
        {"POLISH", Tokens{"p", "ɑ"}},  // the canonical candidate of the lower-case key
        {"Polish", Tokens{"p", "o"}},
        {"dont", Tokens{"d", "2"}},    // no canonical candidate: the smaller key
        {"don\u2019t", Tokens{"d", "3"}},
        {"don't!", Tokens{"d", "3"}},
        {"!!!", Tokens{"b", "a", "ŋ"}},
        {"?!!", std::nullopt},
        {"potato", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(lexicon.phonemes(c.word), c.tokens);
    }
    // The table of lower-case keys holds the same winner that the lookup returned.
    EXPECT_EQ(lexicon.lowercaseEntries().at("dont"), (Tokens{"d", "2"}));
}

TEST(TtsCustomLexicon, ComparesWordsByCanonicalEquivalence) {
    // One key is stored decomposed and the other precomposed, so the lookups below have to match
    // in both directions.
    const TtsCustomLexicon lexicon(TtsCustomLexicon::Map{{"cafe\u0301", {"k", "a"}}, {"\u00c5ngstr\u00f6m", {"o"}}});
    struct Case {
        const char* word;
        std::optional<Tokens> tokens;
    };
    const Case cases[] = {
        {"caf\u00e9", Tokens{"k", "a"}},
        {"cafe\u0301", Tokens{"k", "a"}},
        {"CAF\u00c9", Tokens{"k", "a"}},
        {"CAFE\u0301!", Tokens{"k", "a"}},
        {"A\u030angstro\u0308m", Tokens{"o"}},
        {"cafe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(lexicon.phonemes(c.word), c.tokens);
    }
    // The map itself compares by equivalence: the precomposed spelling finds the key that was
    // stored decomposed.
    EXPECT_EQ(lexicon.entries().count("caf\u00e9"), 1u);
}

TEST(TtsCustomLexicon, MergesWithTheOtherWinning) {
    const auto merged = TtsCustomLexicon::parse("a = b\nc = d").merged(TtsCustomLexicon::parse("a = c\nA = e"));
    // Keys that differ in case stay separate in a merge, which leaves a, c and A.
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(merged.phonemes("a"), (Tokens{"c"}));
    EXPECT_EQ(merged.phonemes("c"), (Tokens{"d"}));
    EXPECT_EQ(merged.phonemes("A"), (Tokens{"e"}));
}

TEST(TtsCustomLexicon, LoadsFilesAndPassesReadErrorsOn) {
    testsupport::ScratchFolder folder;
    const auto file = folder.path() / "lexicon.txt";
    // Binary mode keeps the CR LF as written, so the load also shows that no carriage return ends
    // up among the phonemes.
    std::ofstream(file, std::ios::binary) << "word = w ɜ d\r\n";
    EXPECT_EQ(TtsCustomLexicon::load(file).phonemes("word"), (Tokens{"w", " ", "ɜ", " ", "d"}));

    EXPECT_THROW(TtsCustomLexicon::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
    // A folder in place of a file counts as a read error.
    EXPECT_THROW(TtsCustomLexicon::load(folder.path()), std::filesystem::filesystem_error);
    const auto invalid = folder.path() / "invalid.txt";
    // The bytes FF and FE never occur in UTF-8, so this fails as unreadable text before its
    // otherwise valid line matters.
    std::ofstream(invalid, std::ios::binary) << "w = \xff\xfe\n";
    EXPECT_THROW(TtsCustomLexicon::load(invalid), std::filesystem::filesystem_error);
    const auto bad = folder.path() / "bad.txt";
    // Readable text with a bad line gets past the reading step and fails in the parser, hence the
    // other error type.
    std::ofstream(bad, std::ios::binary) << "nothing here\n";
    EXPECT_THROW(TtsCustomLexicon::load(bad), TTSError);
}

// Editors that save UTF-8 with a byte-order mark put U+FEFF before the first line: it is no
// part of that line, so a leading comment stays a comment and a leading word is found as
// written. Elsewhere in the file the character is kept as text.
TEST(TtsCustomLexicon, ReadsAFileSavedWithAByteOrderMark) {
    testsupport::ScratchFolder folder;
    const auto file = folder.path() / "lexicon.txt";
    // If the mark stayed in the text, the first line would no longer start with # and would fail
    // for want of a separator.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF# my words\r\nword = w ɜ d\r\n";
    EXPECT_EQ(TtsCustomLexicon::load(file).phonemes("word"), (Tokens{"w", " ", "ɜ", " ", "d"}));

    const auto first = TtsCustomLexicon::parse("\uFEFFTomato = t o\n");
    // Looks at the stored key itself, since a lookup alone could hide a mark left in it.
    EXPECT_EQ(first.entries().count("Tomato"), 1u);
    EXPECT_EQ(first.phonemes("Tomato"), (Tokens{"t", " ", "o"}));
    EXPECT_EQ(first.phonemes("tomato"), (Tokens{"t", " ", "o"}));

    try {
        TtsCustomLexicon::parse("\uFEFF\n\uFEFF# not a comment\n");
        ADD_FAILURE() << "parsed";
    } catch (const TTSError& error) {
        EXPECT_NE(std::string(error.what()).find("at line 2: missing '=' separator"), std::string::npos) << error.what();
    }
}

// A file larger than any lexicon (one byte over the limit, or a device picked by mistake) is
// refused as too large, never read whole.
TEST(TtsCustomLexicon, AFileLargerThanAnyLexiconIsRefusedUnread) {
    testsupport::ScratchFolder folder;
    const auto sparse = folder.path() / "huge.txt";
    testsupport::writeSparseFile(sparse, TtsCustomLexicon::largestFile + 1);
    // The device never ends and has no length to check beforehand, so refusing it takes a limit on
    // what is read as well as on the file size.
    for (const std::filesystem::path& file : {sparse, std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(file);
        try {
            TtsCustomLexicon::load(file);
            ADD_FAILURE() << "loaded";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_too_large);
            EXPECT_EQ(error.path1(), file);
        }
    }
}

}  // namespace
