#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

namespace sonvale {

namespace {

constexpr std::string_view boundaryMark = "\xE2\x96\x81";  // U+2581

// Length in bytes of the UTF-8 sequence that starts with `lead`; 1 for a stray byte, so a
// malformed string still advances.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

char32_t decodeScalar(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    switch (bytes.size()) {
    case 2: return static_cast<char32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
    case 3: return static_cast<char32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    case 4:
        return static_cast<char32_t>(((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                     (byte(3) & 0x3F));
    default: return byte(0);
    }
}

const text::CharacterSet& alphanumerics() {
    static const text::CharacterSet set = text::CharacterSet::fromPattern("[\\p{L}\\p{M}\\p{N}]");
    return set;
}

std::string firstCharacter(std::string_view text) {
    if (text.empty()) return {};
    auto characters = text::Graphemes::split(text);
    return characters.empty() ? std::string() : std::move(characters.front());
}

}  // namespace

bool isWordBoundary(std::string_view piece) { return piece.starts_with(boundaryMark) || piece.starts_with(' '); }

std::string_view stripWordBoundaryPrefix(std::string_view piece) {
    if (!isWordBoundary(piece)) return piece;
    // The first character, not only the mark: a combining mark after the space belongs to it.
    return piece.substr(std::min(piece.size(), firstCharacter(piece).size()));
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    // A reference below one token would divide by zero or a negative count: an infinite boost
    // that replaces every similar word whatever the audio says, or a NaN one that replaces
    // none. No term has fewer than one token, so one is the smallest reference that counts.
    const std::int64_t reference = std::max<std::int64_t>(1, referenceTokenCount);
    if (!useAdaptiveThresholds || tokenCount <= reference) return baseCbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(reference);
    return baseCbw * (1.0F + 0.3F * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    std::shared_ptr<const CtcTokenizer> tokenizer =
        ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    VocabularyRescorer rescorer{
        .spotter = std::move(spotter),
        .vocabulary = std::move(vocabulary),
        .ctcTokenizer = std::move(tokenizer),
        .debugMode = false,
        .useBKTree = ContextBiasingConstants::useBkTree,
        .bkTree = nullptr,
        .bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance,
        .config = config,
    };
    return rescorer;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double currentStart = 0;
    double currentEnd = 0;
    const auto emit = [&] {
        const std::string_view trimmed = text::trimming(std::string_view(current), text::CharacterSet::whitespaces());
        if (!trimmed.empty()) words.push_back(WordTiming{std::string(trimmed), currentStart, currentEnd});
    };
    for (const TokenTiming& timing : tokenTimings) {
        const std::string& token = timing.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        if (!isWordBoundary(token) && !current.empty()) {
            current += token;
            currentEnd = timing.endTime;
            continue;
        }
        emit();
        current = std::string(stripWordBoundaryPrefix(token));
        currentStart = timing.startTime;
        currentEnd = timing.endTime;
    }
    emit();
    return words;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view input) {
    const std::string lower = text::lowercased(input);
    std::string output;
    output.reserve(lower.size());
    bool lastWasSpace = false;
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(lower[i])), lower.size() - i);
        const std::string_view bytes(lower.data() + i, length);
        i += length;
        const char32_t scalar = decodeScalar(bytes);
        if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
            if (!output.empty() && !lastWasSpace) {
                output += ' ';
                lastWasSpace = true;
            }
        } else if (scalar == U'\'' || scalar == U'-' || alphanumerics().contains(scalar)) {
            output.append(bytes);
            lastWasSpace = false;
        }
    }
    std::string normalized(text::trimming(std::string_view(output), text::CharacterSet::whitespacesAndNewlines()));
    // Composed: the passes compare normalised texts for equality and look them up in sets, and
    // an accent written as a letter and a combining mark (as some editors and file systems
    // store it) is the same word as the recogniser's composed letter.
    if (!StringUtils::isPlainAscii(normalized)) normalized = text::canonicalComposition(normalized);
    return normalized;
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    if (StringUtils::isPlainAscii(a) && StringUtils::isPlainAscii(b)) {
        // Every byte a character; lower-casing ASCII is the full lower-casing there.
        const auto lowered = [](std::string_view text) {
            std::vector<char> characters(text.begin(), text.end());
            for (char& c : characters)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return characters;
        };
        const std::size_t longer = std::max(a.size(), b.size());
        if (longer == 0) return 1.0F;
        const int distance = StringUtils::levenshteinDistance(lowered(a), lowered(b));
        return 1.0F - static_cast<float>(distance) / static_cast<float>(longer);
    }
    const auto first = text::Graphemes::canonicalCharacters(text::lowercased(a));
    const auto second = text::Graphemes::canonicalCharacters(text::lowercased(b));
    const std::size_t longer = std::max(first.size(), second.size());
    if (longer == 0) return 1.0F;
    const int distance = StringUtils::levenshteinDistance(first, second);
    return 1.0F - static_cast<float>(distance) / static_cast<float>(longer);
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    if (!text::isUppercase(text::toUtf16(firstCharacter(original)))) return std::string(replacement);
    // A capital inside the term's first word ("iPhone", "eBay") shows the casing is the term's
    // own: a capitalised recognised word ("I phone" at a sentence start) must not make it "IPhone".
    const std::string_view firstWord = replacement.substr(0, replacement.find(' '));
    const auto characters = text::Graphemes::split(firstWord);
    if (std::any_of(characters.begin() + (characters.empty() ? 0 : 1), characters.end(),
                    [](const std::string& character) { return text::isUppercase(text::toUtf16(character)); }))
        return std::string(replacement);
    // Upper-cases the first character only when it is lower-case; "123abc" stays as it is.
    return text::toUtf8(text::uppercasingFirstLowercaseCharacter(text::toUtf16(replacement)));
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // A function-local static: initialised once, safely, whichever thread gets here first.
    static const std::unordered_set<std::string> words{
        "a",     "an",      "the",   "some",    "any",   "no",    "every", "each",  "all",   "and",   "or",
        "but",   "so",      "if",    "then",    "than",  "as",    "in",    "on",    "at",    "to",    "for",
        "of",    "with",    "by",    "from",    "up",    "down",  "out",   "about", "into",  "over",  "after",
        "before", "between", "under", "is",     "are",   "was",   "were",  "be",    "been",  "being", "am",
        "have",  "has",     "had",   "do",      "does",  "did",   "will",  "would", "can",   "could", "go",
        "goes",  "went",    "come",  "comes",   "came",  "get",   "got",   "take",  "took",  "make",  "made",
        "say",   "said",    "see",   "saw",     "know",  "knew",  "think", "thought", "i",   "you",   "he",
        "she",   "it",      "we",    "they",    "me",    "him",   "her",   "us",    "them",  "my",    "your",
        "his",   "its",     "our",   "their",   "this",  "that",  "these", "those", "who",   "what",  "which",
        "where", "when",    "how",   "why",     "just",  "also",  "only",  "even",  "still", "now",   "here",
        "there", "very",    "well",  "back",    "way",   "own",   "new",   "old",   "good",  "great", "first",
        "last",
    };
    return words;
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto insert = [&](std::string_view form) {
        std::string normalized = normalizeForSimilarity(form);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        insert(term.text());
        if (term.aliases())
            for (const std::string& alias : *term.aliases()) insert(alias);
    }
    return set;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string_view> raw{term.text()};
    for (const CustomVocabularyTerm& other : vocabulary.terms) {
        if (other.textLowercased() != term.textLowercased() || !other.aliases()) continue;
        for (const std::string& alias : *other.aliases()) raw.push_back(alias);
    }
    if (term.aliases())
        for (const std::string& alias : *term.aliases()) raw.push_back(alias);

    std::vector<NormalizedForm> forms;
    for (std::string_view form : raw) {
        std::string normalized = normalizeForSimilarity(form);
        if (normalized.empty()) continue;
        const bool seen = std::any_of(forms.begin(), forms.end(),
                                      [&](const NormalizedForm& known) { return known.normalized == normalized; });
        if (seen) continue;
        std::int64_t wordCount = 0;
        bool inWord = false;
        for (char c : normalized) {
            if (c != ' ' && !inWord) ++wordCount;
            inWord = c != ' ';
        }
        forms.push_back(NormalizedForm{std::move(normalized), wordCount});
    }
    return forms;
}

std::string VocabularyRescorer::keepingOuterPunctuation(const std::vector<std::string>& spanWords,
                                                        std::string_view replacement) {
    if (spanWords.empty()) return std::string(replacement);
    // Byte offsets of the first letter, mark or digit of `word` and just after its last one;
    // (size, 0) when it holds none.
    const auto wordBounds = [](std::string_view word) {
        std::size_t first = word.size();
        std::size_t last = 0;
        for (std::size_t i = 0; i < word.size();) {
            const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(word[i])), word.size() - i);
            if (alphanumerics().contains(decodeScalar(word.substr(i, length)))) {
                first = std::min(first, i);
                last = i + length;
            }
            i += length;
        }
        return std::pair{first, last};
    };
    const std::string_view firstWord = spanWords.front();
    const std::string_view lastWord = spanWords.back();
    const std::size_t firstBegin = wordBounds(firstWord).first;
    const auto [lastBegin, lastEnd] = wordBounds(lastWord);
    // A word of marks only at an edge of a longer span ("- Ebey", "cooper netties ...") is a
    // word of its own in the recogniser's text: it stays whole, with the space between it and
    // the term, unless the term already carries it ("yahu !" becomes "Yahoo!").
    const bool separateLead = spanWords.size() > 1 && firstBegin == firstWord.size();
    const bool separateTrail = spanWords.size() > 1 && lastBegin == lastWord.size();
    std::string_view prefix = separateLead ? std::string_view() : firstWord.substr(0, firstBegin);
    std::string_view suffix;
    if (lastBegin < lastWord.size()) {
        std::size_t suffixStart = lastEnd;
        // "'s" after the word (a possessive, or "is" contracted) is the sentence's, not the
        // misheard word's: "kubernetis's" becomes "Kubernetes's", never "Kubernetes".
        for (std::string_view clitic : {"'s", "'S", "\u2019s", "\u2019S"}) {
            if (lastEnd >= lastBegin + clitic.size() + 1 && lastWord.substr(0, lastEnd).ends_with(clitic)) {
                suffixStart = lastEnd - clitic.size();
                break;
            }
        }
        suffix = lastWord.substr(suffixStart);
    }
    // Marks the term already carries at its edges are not doubled: "c++," becomes "C++,".
    for (std::size_t k = std::min(prefix.size(), replacement.size()); k > 0; --k) {
        if (replacement.starts_with(prefix.substr(prefix.size() - k))) {
            prefix.remove_suffix(k);
            break;
        }
    }
    for (std::size_t k = std::min(suffix.size(), replacement.size()); k > 0; --k) {
        if (replacement.ends_with(suffix.substr(0, k))) {
            suffix.remove_prefix(k);
            break;
        }
    }
    std::string result;
    if (separateLead && !replacement.starts_with(firstWord)) result.append(firstWord).append(" ");
    result.append(prefix).append(replacement).append(suffix);
    if (separateTrail && !replacement.ends_with(lastWord)) result.append(" ").append(lastWord);
    return result;
}

}  // namespace sonvale
