#include <algorithm>
#include <array>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonvale {
namespace {

// Words after which a period does not end a sentence.
constexpr std::array<std::string_view, 35> abbreviations = {
    "dr",   "mr",   "mrs", "ms",  "prof", "sr",  "jr",  "st",  "vs",  "etc", "inc", "ltd",
    "co",   "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
    "cpl",  "pvt",  "capt", "lt",  "col", "maj", "cmdr", "adm", "rev", "sen", "rep"};

std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return text.empty() ? 0 : tokenizer.encode(text).size();
}

bool overBudget(const SentencePieceTokenizer& tokenizer, std::string_view text, int maxTokens) {
    return static_cast<long long>(tokenCount(tokenizer, text)) > maxTokens;
}

std::string trimmedLines(std::string_view text) {
    return std::string(text::trimming(text, text::CharacterSet::whitespacesAndNewlines()));
}

std::string trimmedHorizontal(std::string_view text) {
    return std::string(text::trimming(text, text::CharacterSet::whitespaces()));
}

const text::RegularExpression& whitespaceRuns() {
    static const text::RegularExpression expression("\\s+");
    return expression;
}

// The pieces between white space, empty ones dropped. Line breaks and tabs separate words as
// spaces do: a list written one word per line is as many words as the same list on one line,
// for its frame budget as for cutting it between words.
std::vector<std::string> words(std::string_view input) {
    const std::string spaced = whitespaceRuns().replacingMatches(input, " ");
    const std::string_view text(spaced);
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) result.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    return result;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string result;
    for (const auto& piece : pieces) {
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return result;
}

char32_t firstScalar(std::string_view character) {
    const std::u16string units = text::toUtf16(character);
    return units.empty() ? 0 : text::codePointAt(units, 0).first;
}

bool isNumber(std::string_view character) {
    static const text::CharacterSet numbers = text::CharacterSet::fromPattern("[\\p{N}]");
    return numbers.contains(firstScalar(character));
}

bool isLetter(std::string_view character) {
    static const text::CharacterSet letters = text::CharacterSet::fromPattern("[\\p{Alphabetic}]");
    return letters.contains(firstScalar(character));
}

bool isUppercase(std::string_view character) { return text::isUppercase(text::toUtf16(character)); }

bool isOneOf(std::string_view character, std::string_view set) {
    return character.size() == 1 && set.find(character[0]) != std::string_view::npos;
}

// Appends `text` trimmed of spaces and tabs when anything is left.
void appendTrimmed(std::vector<std::string>& result, std::string_view text) {
    std::string trimmed = trimmedHorizontal(text);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
}

// The most bytes before a period that are read for the word it ends: far more than the longest
// abbreviation or a one-character initial takes.
constexpr std::size_t periodWordWindow = 64;

// The last word of `body` (white space ends words), or nothing when it may begin before the
// last `periodWordWindow` bytes: so long a word is neither an abbreviation nor an initial. A
// sentence that periods keep open ("1.2.3...", "Dr. Dr. ...") grows with every period, so it
// is never read whole again for each one.
std::optional<std::string> lastWord(std::string_view body) {
    std::size_t from = body.size() > periodWordWindow ? body.size() - periodWordWindow : 0;
    while (from > 0 && (static_cast<unsigned char>(body[from]) & 0xC0) == 0x80) --from;  // a whole scalar
    std::string spaced = whitespaceRuns().replacingMatches(body.substr(from), " ");
    while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
    const std::size_t space = spaced.rfind(' ');
    if (space == std::string::npos && from > 0) return std::nullopt;
    return spaced.substr(space == std::string::npos ? 0 : space + 1);
}

// Whether a period just appended to `sentence` (with `next` the character after it, if any)
// leaves the sentence open: after an abbreviation, an initial, or before a digit.
bool periodContinues(const std::string& sentence, const std::string* next) {
    std::string_view body(sentence);
    body.remove_suffix(1);  // the period
    const std::string word = lastWord(body).value_or("");
    const std::string lower = text::lowercased(std::string_view(word));
    if (std::find(abbreviations.begin(), abbreviations.end(), lower) != abbreviations.end()) return true;
    const auto wordCharacters = text::Graphemes::split(word);
    if (wordCharacters.size() == 1 && isUppercase(wordCharacters[0])) return true;
    return next != nullptr && isNumber(*next);
}

// Walks the text's characters, cutting after every character for which `endsHere` (given the
// characters, the index and the text gathered so far, that character included) holds. Each piece
// and the rest are trimmed of spaces and tabs; empty pieces are dropped.
template <typename EndsHere>
std::vector<std::string> cutAfter(std::string_view text, EndsHere endsHere) {
    const auto characters = text::Graphemes::split(text);
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t index = 0; index < characters.size(); ++index) {
        current += characters[index];
        if (endsHere(characters, index, current)) {
            appendTrimmed(pieces, current);
            current.clear();
        }
    }
    appendTrimmed(pieces, current);
    return pieces;
}

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

std::vector<std::string> PocketTtsSynthesizer::chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                         int maxTokens) {
    const std::string trimmed = trimmedLines(text);
    if (!overBudget(tokenizer, trimmed, maxTokens)) return {trimmed};

    std::vector<std::string> pieces;
    for (const auto& sentence : splitSentences(trimmed)) {
        if (!overBudget(tokenizer, sentence, maxTokens)) {
            pieces.push_back(sentence);
        } else {
            for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        }
    }

    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        std::string candidate = current.empty() ? piece : current + " " + piece;
        if (overBudget(tokenizer, candidate, maxTokens)) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;  // even a piece over the budget on its own
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) chunks.push_back(current);
    if (chunks.empty()) chunks.push_back(trimmed);
    return chunks;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text) {
    return cutAfter(text, [](const std::vector<std::string>& characters, std::size_t index, const std::string& current) {
        const std::string& character = characters[index];
        if (character != ".") return isOneOf(character, "!?");
        const std::string* next = index + 1 < characters.size() ? &characters[index + 1] : nullptr;
        return !periodContinues(current, next);
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(const std::string& sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& clause : splitAtClauseBoundaries(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (overBudget(tokenizer, candidate, maxTokens)) {
            if (!current.empty()) pieces.push_back(current);
            if (overBudget(tokenizer, clause, maxTokens)) {
                for (auto& group : splitAtWordBoundaries(clause, tokenizer, maxTokens)) pieces.push_back(std::move(group));
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) pieces.push_back(current);
    if (pieces.empty()) pieces.push_back(sentence);
    return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    return cutAfter(text, [](const std::vector<std::string>& characters, std::size_t index, const std::string&) {
        const std::string& character = characters[index];
        if (!isOneOf(character, ",;:")) return false;
        // A comma between two digits groups thousands ("1,000").
        return !(character == "," && index > 0 && index + 1 < characters.size() && isNumber(characters[index - 1]) &&
                 isNumber(characters[index + 1]));
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(const std::string& text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
    const auto all = words(text);
    if (all.size() < 2) return {text};
    std::vector<std::string> groups;
    std::vector<std::string> group;
    for (const auto& word : all) {
        auto extended = group;
        extended.push_back(word);
        if (!group.empty() && overBudget(tokenizer, joined(extended), maxTokens)) {
            groups.push_back(joined(group));
            group = {word};
        } else {
            group = std::move(extended);
        }
    }
    if (!group.empty()) groups.push_back(joined(group));
    return groups;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view chunk) {
    std::string text = whitespaceRuns().replacingMatches(trimmedLines(chunk), " ");
    auto characters = text::Graphemes::split(text);
    while (!characters.empty() && isOneOf(characters.back(), ",;:")) characters.pop_back();
    std::string stripped;
    for (const auto& character : characters) stripped += character;
    characters = text::Graphemes::split(trimmedHorizontal(stripped));
    if (!characters.empty() && isLetter(characters.front()))
        characters.front() = text::uppercased(std::string_view(characters.front()));
    text.clear();
    for (const auto& character : characters) text += character;
    if (!characters.empty() && !isOneOf(characters.back(), ".!?")) text += '.';
    if (words(text).size() > static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold - 1))
        return {text, PocketTtsConstants::longTextExtraFrames};
    return {std::string(8, ' ') + text, PocketTtsConstants::shortTextPadFrames};
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
    constexpr int vocabSize = PocketTtsConstants::vocabSize;
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (int id : tokenIds) {
        if (id < 0 || id >= vocabSize) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(vocabSize) +
                             "), clamping");
            id = std::clamp(id, 0, vocabSize - 1);
        }
        const std::size_t offset = static_cast<std::size_t>(id) * width;
        if (offset + width > constants.textEmbedTable.size()) {
            rows.emplace_back(width, 0.0f);  // a table cut short is never read past its end
            continue;
        }
        const auto start = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(offset);
        rows.emplace_back(start, start + static_cast<std::ptrdiff_t>(width));
    }
    return rows;
}

int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const double frames = (static_cast<double>(words(text).size()) + 2.0) * 12.5;
    return static_cast<int>(frames);
}

}  // namespace sonvale
