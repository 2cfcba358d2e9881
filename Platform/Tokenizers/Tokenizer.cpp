/*
 * Turns text into vocabulary ids by rewriting it, cutting it into words and finding the
 * best-scoring split of each word into pieces. Loading parses both JSON documents, flattens the
 * normalizer and pre-tokenizer trees into two lists, bounds how far these can lengthen a text, and
 * then reads the vocabulary into a trie and a score table. encode runs the text through the two
 * lists in order and hands each word to encodeWord, which appends its ids. Problems found in the
 * files are reported through fail as TokenizerError, and after loading the tables are only read.
 */
#include "Platform/Tokenizers/Tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/PrefixTrie.hpp"

namespace tokenizers {

using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw TokenizerError(message); }

// Gives a reference into `object`, which must outlive it. A member that is present but null is
// returned like any other, so the caller's type check has to refuse it.
const json& member(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) fail(where + " has no \"" + key + "\"");
    return *it;
}

std::string stringMember(const json& object, const char* key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_string()) fail(where + ": \"" + key + "\" is not a string");
    return value.get<std::string>();
}

// Null counts as absent and gives the fallback, while a value of another type, such as 1 or
// "true", is refused.
bool boolMember(const json& object, const char* key, bool fallback, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) fail(where + ": \"" + key + "\" is not a boolean");
    return it->get<bool>();
}

// Goes by the lead byte alone: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >> 4 is 0xE, so three. The
// bytes that follow are not looked at, and encodeWord limits the result to what is left of the
// word.
std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;  // malformed byte: treated as a character of its own
}

// ---- normalizers ----------------------------------------------------------------------------

struct Normalizer {
    // `from` is used by replace alone and is never empty there; `to` holds the replacement or the
    // prefix; `left` and `right` matter to strip alone.
    enum class Kind { replace, lowercase, strip, prepend } kind;
    std::string from, to;
    bool left = true, right = true;
};

// Appends the steps of `value` to `out` in document order. A Sequence adds no step of its own but
// recurses, so nested Sequences end up as one flat list that checkGrowth and encode can walk in a
// single loop. Null adds nothing.
void readNormalizer(const json& value, std::vector<Normalizer>& out) {
    if (value.is_null()) return;
    if (!value.is_object()) fail("tokenizer.json: normalizer is not an object");
    const std::string type = stringMember(value, "type", "normalizer");
    if (type == "Sequence") {
        const json& list = member(value, "normalizers", "Sequence normalizer");
        if (!list.is_array()) fail("tokenizer.json: \"normalizers\" is not an array");
        for (const auto& item : list) readNormalizer(item, out);
    } else if (type == "Replace") {
        const json& pattern = member(value, "pattern", "Replace normalizer");
        if (!pattern.is_object() || !pattern.contains("String") || !pattern["String"].is_string())
            fail("tokenizer.json: only plain-string Replace patterns are supported");
        Normalizer n{Normalizer::Kind::replace, pattern["String"].get<std::string>(),
                     stringMember(value, "content", "Replace normalizer")};
        // An empty pattern would match without moving forward, so applyNormalizer would never
        // finish, and checkGrowth divides by this length.
        if (n.from.empty()) fail("tokenizer.json: Replace pattern is empty");
        out.push_back(std::move(n));
    } else if (type == "Lowercase") {
        out.push_back({Normalizer::Kind::lowercase, {}, {}});
    } else if (type == "Strip") {
        Normalizer n{Normalizer::Kind::strip, {}, {}};
        n.left = boolMember(value, "strip_left", true, "Strip normalizer");
        n.right = boolMember(value, "strip_right", true, "Strip normalizer");
        out.push_back(n);
    } else if (type == "Prepend") {
        out.push_back({Normalizer::Kind::prepend, {}, stringMember(value, "prepend", "Prepend normalizer")});
    } else {
        fail("tokenizer.json: unsupported normalizer \"" + type + "\"");
    }
}

std::string applyNormalizer(const Normalizer& n, std::string text) {
    switch (n.kind) {
        case Normalizer::Kind::replace: {
            std::string out;
            for (std::size_t i = 0; i < text.size();) {
                // Matches are taken from left to right without overlap, and what is written is not
                // searched again: "aa" to "a" makes "aaaa" into "aa", not "a". Near the end,
                // compare sees a tail shorter than the pattern, which is unequal.
                if (text.compare(i, n.from.size(), n.from) == 0) {
                    out += n.to;
                    i += n.from.size();
                } else {
                    out += text[i++];
                }
            }
            return out;
        }
        case Normalizer::Kind::lowercase:
            // Every letter, as the files mean it: the pieces hold "é" and "ö" as well, and a
            // capital "É" lowered as ASCII only would be an unknown character.
            return text::lowercased(std::string_view(text));
        case Normalizer::Kind::strip: {
            const char* spaces = " \t\n\r\v\f";
            std::size_t start = n.left ? text.find_first_not_of(spaces) : 0;
            if (start == std::string::npos) return {};
            // When only the right side is stripped and the text is all spaces, find_last_not_of
            // gives npos and npos + 1 wraps to 0, so the result is empty.
            std::size_t end = n.right ? text.find_last_not_of(spaces) + 1 : text.size();
            return text.substr(start, end - start);
        }
        case Normalizer::Kind::prepend:
            // Empty text stays empty, so the prefix never stands alone.
            return text.empty() ? text : n.to + text;
    }
    return text;
}

// ---- pre-tokenizers -------------------------------------------------------------------------

struct PreTokenizer {
    // The other fields are used by metaspace alone; whitespaceSplit leaves them at their defaults.
    enum class Kind { metaspace, whitespaceSplit } kind;
    std::string replacement;
    bool prependFirst = true;  // prepend the replacement to the text
    bool split = true;
};

void readPreTokenizer(const json& value, std::vector<PreTokenizer>& out) {
    if (value.is_null()) return;
    if (!value.is_object()) fail("tokenizer.json: pre_tokenizer is not an object");
    const std::string type = stringMember(value, "type", "pre_tokenizer");
    if (type == "Sequence") {
        const json& list = member(value, "pretokenizers", "Sequence pre_tokenizer");
        if (!list.is_array()) fail("tokenizer.json: \"pretokenizers\" is not an array");
        for (const auto& item : list) readPreTokenizer(item, out);
    } else if (type == "Metaspace") {
        PreTokenizer p{PreTokenizer::Kind::metaspace, stringMember(value, "replacement", "Metaspace")};
        if (p.replacement.empty()) fail("tokenizer.json: Metaspace replacement is empty");
        p.prependFirst = boolMember(value, "add_prefix_space", true, "Metaspace");
        // A given prepend_scheme overrides add_prefix_space; "always" and "first" both switch the
        // prefix on.
        if (const auto scheme = value.find("prepend_scheme"); scheme != value.end() && !scheme->is_null()) {
            if (!scheme->is_string()) fail("tokenizer.json: Metaspace prepend_scheme is not a string");
            const std::string s = scheme->get<std::string>();
            if (s != "always" && s != "first" && s != "never") fail("tokenizer.json: unknown prepend_scheme \"" + s + "\"");
            p.prependFirst = s != "never";
        }
        p.split = boolMember(value, "split", true, "Metaspace");
        out.push_back(std::move(p));
    } else if (type == "WhitespaceSplit") {
        out.push_back({PreTokenizer::Kind::whitespaceSplit, {}});
    } else {
        fail("tokenizer.json: unsupported pre_tokenizer \"" + type + "\"");
    }
}

// Each step takes the whole list of words and builds a new one, so a later step works on the words
// an earlier one has cut. Empty words are not passed on.
std::vector<std::string> applyPreTokenizer(const PreTokenizer& p, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        if (p.kind == PreTokenizer::Kind::whitespaceSplit) {
            std::istringstream stream(word);
            // Extraction skips runs of whitespace: "  a  b " gives "a" and "b", and a blank word
            // gives nothing.
            for (std::string piece; stream >> piece;) out.push_back(piece);
            continue;
        }
        std::string replaced;
        for (char c : word) {
            // Only the plain space is replaced; tabs and line breaks stay in the word.
            if (c == ' ')
                replaced += p.replacement;
            else
                replaced += c;
        }
        // A word that already begins with the replacement, say from a leading space, does not get
        // a second one.
        if (p.prependFirst && !replaced.empty() && replaced.compare(0, p.replacement.size(), p.replacement) != 0)
            replaced = p.replacement + replaced;
        if (!p.split) {
            if (!replaced.empty()) out.push_back(std::move(replaced));
            continue;
        }
        std::size_t start = 0;
        // With the three-byte U+2581 as replacement and prefix, "a b" is now 8 bytes long. The
        // scan starts at 3, behind the mark in front, finds the next mark at 4 and cuts bytes 0 to
        // 4, then reaches 8 and cuts 4 to 8. Each mark so stays at the front of its word.
        for (std::size_t i = p.replacement.size(); i <= replaced.size(); ++i) {
            if (i == replaced.size() || replaced.compare(i, p.replacement.size(), p.replacement) == 0) {
                if (i > start) out.push_back(replaced.substr(start, i - start));
                start = i;
                if (i == replaced.size()) break;
            }
        }
    }
    return out;
}

// Normalizers and pre-tokenizers may lengthen the text, and a chain of them multiplies: a
// Replace writes its content for each match of its pattern, Metaspace its replacement for each
// space, and forty Replaces of "a" by "aa" would make a one-letter term a terabyte long. Real
// files use a handful of steps that at most triple a text (a space becoming U+2581), so a
// chain that could make text more than maximumGrowth times longer, or add more than
// maximumAddedBytes before it, or that has more than maximumSteps steps, is refused.
constexpr double maximumGrowth = 1024;
constexpr double maximumAddedBytes = 64 * 1024;
constexpr std::size_t maximumSteps = 64;

// Follows the worst case through the steps in the order encode runs them. It needs both lists at
// once, because the factors of one multiply those of the other.
void checkGrowth(const std::vector<Normalizer>& normalizers, const std::vector<PreTokenizer>& preTokenizers) {
    if (normalizers.size() > maximumSteps || preTokenizers.size() > maximumSteps)
        fail("tokenizer.json: more than " + std::to_string(maximumSteps) + " normalizers or pre-tokenizers");
    // As doubles, a long chain of large factors runs up to infinity and is refused, where an
    // integer would wrap round and might pass.
    double growth = 1;  // bytes out per byte in, at most
    double added = 0;   // bytes written whatever the text, at most
    // A step first multiplies what earlier steps added, then adds its own prefix. A three-byte
    // Prepend followed by a Replace of one byte by three gives added = 3, then 3 * 3 + 0 = 9, with
    // growth = 3. Factors below 1 count as 1, because a text without a match does not shrink.
    const auto lengthen = [&](double factor, double prefix) {
        growth *= std::max(1.0, factor);
        added = added * std::max(1.0, factor) + prefix;
    };
    for (const auto& n : normalizers) {
        switch (n.kind) {
            case Normalizer::Kind::replace:
                lengthen(std::ceil(static_cast<double>(n.to.size()) / static_cast<double>(n.from.size())), 0);
                break;
            // Lower case is at most half as long again in UTF-8 (a capital I with a dot above
            // becomes "i" and a combining dot).
            case Normalizer::Kind::lowercase: lengthen(2, 0); break;
            case Normalizer::Kind::strip: break;
            case Normalizer::Kind::prepend: lengthen(1, static_cast<double>(n.to.size())); break;
        }
    }
    for (const auto& p : preTokenizers) {
        if (p.kind == PreTokenizer::Kind::metaspace)
            lengthen(static_cast<double>(p.replacement.size()), static_cast<double>(p.replacement.size()));
    }
    if (growth > maximumGrowth || added > maximumAddedBytes)
        fail("tokenizer.json: its normalizers and pre-tokenizers could make a text more than " +
             std::to_string(static_cast<int>(maximumGrowth)) + " times longer");
}

}  // namespace

// ---- the Unigram model ------------------------------------------------------------------------

struct Tokenizer::Impl {
    // Both lists are in the order of application.
    std::vector<Normalizer> normalizers;
    std::vector<PreTokenizer> preTokenizers;
    // Piece text to id; of a text listed twice, the first id.
    text::PrefixTrie pieces;
    // Has an entry for each vocabulary line, repeated and empty pieces included, so that an id
    // from the trie indexes it directly.
    std::vector<double> scores;  // by id
    std::optional<std::int64_t> unkId;
    double unknownScore = 0;
    bool byteFallback = false;

    // Viterbi search over byte offsets: best[i] is the highest score of a split of the first i
    // bytes, from[i] is where its last piece starts and pieceAt[i] is that piece's id. A forward
    // pass fills the tables, the path is read backwards from n, and the ids are appended in text
    // order. An empty word adds nothing.
    void encodeWord(const std::string& word, std::vector<std::int64_t>& ids) const {
        const std::size_t n = word.size();
        constexpr double none = -std::numeric_limits<double>::infinity();
        std::vector<double> best(n + 1, none);
        std::vector<std::size_t> from(n + 1, 0);
        std::vector<std::int64_t> pieceAt(n + 1, -1);  // -1: an unknown character
        best[0] = 0;
        for (std::size_t start = 0; start < n;) {
            const std::size_t charLength = std::min(utf8Length(static_cast<unsigned char>(word[start])), n - start);
            if (best[start] != none) {
                bool singleCharacterCovered = false;
                text::PrefixTrie::Node node = text::PrefixTrie::root;
                // Walks the trie one byte at a time, so the pieces that begin at `start` are all
                // met in one pass, which stops at the first byte no piece continues with.
                for (std::size_t end = start + 1; end <= n; ++end) {
                    if (!pieces.step(node, static_cast<unsigned char>(word[end - 1]))) break;
                    // The step above comes first, so the node moves over every byte, but a piece
                    // may end only where a character ends.
                    if (end < n && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
                    const int id = pieces.value(node);
                    if (id < 0) continue;
                    if (end - start == charLength) singleCharacterCovered = true;
                    const double score = best[start] + scores[static_cast<std::size_t>(id)];
                    // With "a" and "b" at -1 and "ab" at -1.5, best[2] becomes -1.5 from start 0,
                    // and "a" + "b" at -2 does not replace it. On a tie the split found first
                    // stays, the one whose last piece starts earlier.
                    if (score > best[end]) best[end] = score, from[end] = start, pieceAt[end] = id;
                }
                // Gives every character a way across, by a piece or by the unknown score, so the
                // end of the word can be reached whatever the vocabulary holds. Longer pieces from
                // the same start still compete with this step.
                if (!singleCharacterCovered) {
                    const std::size_t end = start + charLength;
                    const double score = best[start] + unknownScore;
                    if (score > best[end]) best[end] = score, from[end] = start, pieceAt[end] = -1;
                }
            }
            start += charLength;
        }
        std::vector<std::pair<std::size_t, std::int64_t>> path;  // (start, piece or -1)
        // from[end] lies below end for each offset on the path, so the walk reaches 0; it yields
        // the last piece first.
        for (std::size_t end = n; end > 0; end = from[end]) path.emplace_back(from[end], pieceAt[end]);
        bool previousUnknown = false;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (it->second >= 0) {
                ids.push_back(it->second);
                previousUnknown = false;
                continue;
            }
            // The path holds only starts: an item ends where the next one in text order begins,
            // and the last one at n.
            const std::size_t end = (it + 1 == path.rend()) ? n : std::next(it)->first;
            // Spells an unknown character as one piece per byte: "é", bytes C3 A9, becomes <0xC3>
            // and <0xA9>. The ids are collected apart first, because one byte without a piece
            // sends the whole character to the unknown token.
            if (byteFallback) {
                bool allBytes = true;
                std::vector<std::int64_t> byteIds;
                for (std::size_t b = it->first; b < end; ++b) {
                    char name[8];
                    std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[b]));
                    const int found = pieces.find(name);
                    if (found < 0) { allBytes = false; break; }
                    byteIds.push_back(found);
                }
                if (allBytes) {
                    ids.insert(ids.end(), byteIds.begin(), byteIds.end());
                    // Byte pieces end a run of unknown characters, so a later unknown character
                    // gets a token again.
                    previousUnknown = false;
                    continue;
                }
            }
            // Consecutive unknown characters become one unknown token.
            if (unkId && !previousUnknown) ids.push_back(*unkId);
            previousUnknown = true;
        }
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Tokenizer::~Tokenizer() = default;
// The source is left with a null impl_: it may be destroyed or assigned to, but must not be asked
// to encode.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

// The order of the steps matters: the growth bound needs both lists filled, and unk_id and the
// unknown score depend on the whole vocabulary. A Tokenizer exists only once every check has
// passed.
Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson) {
    json root;
    json config;
    try {
        // Normalizer and pre_tokenizer sequences are read by recursion: the nesting bound keeps
        // a sequence nested thousands deep from exhausting the stack.
        root = boundedjson::parse(tokenizerJson);
    } catch (const json::exception& error) {
        fail(std::string("tokenizer.json: ") + error.what());
    }
    try {
        config = boundedjson::parse(configJson);
    } catch (const json::exception& error) {
        fail(std::string("tokenizer_config.json: ") + error.what());
    }
    if (!config.is_object()) fail("tokenizer_config.json: the document is not an object");
    if (!root.is_object()) fail("tokenizer.json: the document is not an object");

    auto impl = std::make_unique<Impl>();
    if (const auto it = root.find("normalizer"); it != root.end()) readNormalizer(*it, impl->normalizers);
    if (const auto it = root.find("pre_tokenizer"); it != root.end()) readPreTokenizer(*it, impl->preTokenizers);
    checkGrowth(impl->normalizers, impl->preTokenizers);

    const json& model = member(root, "model", "tokenizer.json");
    if (!model.is_object()) fail("tokenizer.json: \"model\" is not an object");
    const std::string type = stringMember(model, "type", "tokenizer.json model");
    if (type != "Unigram") fail("tokenizer.json: unsupported model \"" + type + "\"");
    const json& vocab = member(model, "vocab", "Unigram model");
    if (!vocab.is_array()) fail("tokenizer.json: Unigram \"vocab\" is not an array");
    // Starting from 0 keeps the unknown score at -10 or below even if all the scores are positive.
    double lowest = 0;
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, int>> firstIds;
    for (std::size_t id = 0; id < vocab.size(); ++id) {
        const json& entry = vocab[id];
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
            fail("tokenizer.json: Unigram vocab entry " + std::to_string(id) + " is not [piece, score]");
        const std::string piece = entry[0].get<std::string>();
        const double score = entry[1].get<double>();
        lowest = std::min(lowest, score);
        // Stored for repeated pieces too: the entries a, b, a give three scores, while the trie
        // gets a as 0 and b as 1. Skipping the third score would shift every later id off its own.
        impl->scores.push_back(score);
        // The first entry of a repeated piece wins, as its id is the one the vocabulary lists first.
        if (!piece.empty() && seen.insert(piece).second) firstIds.emplace_back(piece, static_cast<int>(id));
    }
    impl->pieces = text::PrefixTrie(std::move(firstIds));
    if (const auto it = model.find("unk_id"); it != model.end() && !it->is_null()) {
        // The signed test runs first, so a negative number is refused before the unsigned reading
        // could turn it into a huge one. With an empty vocabulary no id passes.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::uint64_t>() >= vocab.size())
            fail("tokenizer.json: Unigram \"unk_id\" is not an id of the vocabulary");
        impl->unkId = it->get<std::int64_t>();
    }
    impl->byteFallback = boolMember(model, "byte_fallback", false, "Unigram model");
    // An unknown character costs more than any single piece: with a lowest score of -12.5 it gets
    // -22.5.
    impl->unknownScore = lowest - 10.0;
    return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::fromFolder(const std::filesystem::path& folder) {
    auto read = [&](const char* name) {
        const auto path = folder / name;
        std::error_code error;
        // The overload with an error_code does not throw filesystem_error, so a missing file is
        // reported as a TokenizerError with its name and path.
        const auto size = std::filesystem::file_size(path, error);
        if (error) fail(std::string(name) + ": " + error.message() + " (" + path.string() + ")");
        // Tokenizer files of subword vocabularies are a few megabytes at most.
        if (size > 256ULL * 1024 * 1024) fail(std::string(name) + " is too large (" + path.string() + ")");
        std::ifstream stream(path, std::ios::binary);
        std::string content(static_cast<std::size_t>(size), '\0');
        // Asks for exactly the size measured above. A file that did not open, or has become
        // shorter since, fails here, so opening needs no test of its own.
        if (!stream.read(content.data(), static_cast<std::streamsize>(content.size())))
            fail(std::string(name) + ": cannot be read (" + path.string() + ")");
        return content;
    };
    const std::string tokenizerJson = read("tokenizer.json");
    const std::string configJson = read("tokenizer_config.json");
    return fromJson(tokenizerJson, configJson);
}

std::vector<std::int64_t> Tokenizer::encode(std::string_view text) const {
    std::string normalized(text);
    for (const auto& n : impl_->normalizers) normalized = applyNormalizer(n, std::move(normalized));
    std::vector<std::string> words;
    // Text that is empty after normalizing gives no word at all, so no pre-tokenizer can put a
    // prefix on it and the result has no ids.
    if (!normalized.empty()) words.push_back(std::move(normalized));
    for (const auto& p : impl_->preTokenizers) words = applyPreTokenizer(p, words);
    std::vector<std::int64_t> ids;
    // Runs of unknown characters are joined only within a word: one at the end of a word and one
    // at the start of the next give two unknown tokens.
    for (const auto& word : words) impl_->encodeWord(word, ids);
    return ids;
}

}  // namespace tokenizers
