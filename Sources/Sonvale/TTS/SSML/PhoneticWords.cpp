#include "Sonvale/TTS/SSML/PhoneticWords.hpp"

#include <algorithm>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/TTS/TtsCharacters.hpp"

namespace sonvale {

namespace {

// Placeholders are code points of the supplementary private-use area A, one per protected
// word; texts to be spoken do not carry them.
constexpr char32_t placeholderBase = 0xF0000;
constexpr char32_t placeholderEnd = 0xFFFFD;

}  // namespace

bool PhoneticWords::isApostrophe(std::string_view c) { return isApostropheCharacter(c); }

bool PhoneticWords::isWordCharacter(std::string_view character) {
    if (character.empty()) return false;
    const auto scalars = text::codePoints(character);
    if (text::isAlphabetic(scalars.front()) || text::hasNumericType(scalars.front())) return true;
    if (isApostrophe(character)) return true;
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t c) { return text::isEmoji(c) || text::isEmojiPresentation(c); });
}

std::size_t PhoneticWords::countWordsBefore(std::string_view text, std::size_t offset) {
    std::size_t count = 0;
    bool inWord = false;
    for (const auto& character : text::Graphemes::split(text.substr(0, std::min(offset, text.size())))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

ProtectedWords::ProtectedWords(std::string_view text) {
    // Icon fonts put glyphs in this area, so a text may well hold such characters already;
    // a placeholder equal to one of them would put the word in its place.
    for (char32_t scalar : text::codePoints(text))
        if (scalar >= placeholderBase && scalar <= placeholderEnd) taken_.push_back(scalar);
    std::sort(taken_.begin(), taken_.end());
}

std::string ProtectedWords::protect(std::string word, TtsPhoneticOverride phoneticOverride, bool fromMarkup) {
    char32_t placeholder = placeholderBase + next_;
    while (placeholder <= placeholderEnd && std::binary_search(taken_.begin(), taken_.end(), placeholder)) ++placeholder;
    // Past the area's end the word is simply left in the text (with its override counted there).
    if (placeholder > placeholderEnd) {
        next_ = placeholderEnd - placeholderBase + 1;
        entries_.push_back(Entry{std::move(word), std::move(phoneticOverride), fromMarkup, 0});
        return entries_.back().word;
    }
    next_ = placeholder - placeholderBase + 1;
    entries_.push_back(Entry{std::move(word), std::move(phoneticOverride), fromMarkup, placeholder});
    return text::utf8Of(placeholder);
}

std::optional<std::size_t> ProtectedWords::idOf(char32_t character) const {
    // Placeholders ascend with the ids; entries without one (0) come only after all that have one.
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), character, [](const Entry& entry, char32_t c) {
        return entry.placeholder != 0 && entry.placeholder < c;
    });
    if (found == entries_.end() || found->placeholder != character) return std::nullopt;
    return static_cast<std::size_t>(found - entries_.begin());
}

void ProtectedWords::write(std::string_view input, std::size_t below, std::string& output,
                           std::vector<std::optional<std::size_t>>* starts) const {
    for (std::size_t i = 0; i < input.size();) {
        // Placeholders are four-byte sequences starting with 0xF3 (planes 15) ...
        const auto byte = static_cast<unsigned char>(input[i]);
        if (byte == 0xF3 && i + 4 <= input.size()) {
            const auto scalars = text::codePoints(input.substr(i, 4));
            const auto id = scalars.size() == 1 ? idOf(scalars[0]) : std::nullopt;
            if (id) {
                if (*id < below && !(starts && (*starts)[*id])) {
                    if (starts) (*starts)[*id] = output.size();
                    // A word may hold words set aside before it (a span inside a phoneme
                    // element, an element inside a span), so only lower ids: no cycle.
                    write(entries_[*id].word, *id, output, starts);
                    i += 4;
                    continue;
                }
            }
        }
        output += input[i];
        ++i;
    }
}

ProtectedWords::Restored ProtectedWords::restore(std::string_view input,
                                                 const std::function<bool(std::string_view)>& deletedLater) const {
    Restored restored;
    // Byte offset of each restored word in the output.
    std::vector<std::optional<std::size_t>> starts(entries_.size());
    std::string& output = restored.text;
    output.reserve(input.size());
    write(input, entries_.size(), output, &starts);
    // Words protected past the placeholder area stayed in the text as written: find them in order.
    std::size_t searchFrom = 0;
    for (std::size_t id = 0; id < entries_.size(); ++id) {
        if (entries_[id].placeholder != 0) continue;
        const auto found = output.find(entries_[id].word, searchFrom);
        if (found == std::string::npos) continue;
        starts[id] = found;
        searchFrom = found + entries_[id].word.size();
    }

    // One walk over the final text gives every index: the word an override names is the one
    // holding the first word character at or after the start of its text.
    std::vector<std::size_t> order;
    for (std::size_t id = 0; id < entries_.size(); ++id)
        if (starts[id]) order.push_back(id);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *starts[a] < *starts[b]; });
    std::vector<std::optional<std::size_t>> indexes(entries_.size());
    std::size_t next = 0;
    std::size_t count = 0;
    bool inWord = false;
    std::size_t position = 0;
    const auto characters = text::Graphemes::split(output);
    for (const auto& character : characters) {
        if (deletedLater && deletedLater(character)) {
            position += character.size();
            continue;
        }
        const bool wordCharacter = PhoneticWords::isWordCharacter(character);
        if (wordCharacter) {
            while (next < order.size() && *starts[order[next]] <= position) indexes[order[next++]] = count;
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
        position += character.size();
    }
    // A protected text without a word character names the word after the end, if any.
    while (next < order.size()) indexes[order[next++]] = count + (inWord ? 1 : 0);

    for (std::size_t id = 0; id < entries_.size(); ++id) {
        if (!indexes[id]) continue;
        TtsPhoneticOverride phoneticOverride = entries_[id].phoneticOverride;
        phoneticOverride.wordIndex = *indexes[id];
        phoneticOverride.word.clear();
        write(entries_[id].phoneticOverride.word, id, phoneticOverride.word, nullptr);
        (entries_[id].fromMarkup ? restored.markupOverrides : restored.inlineOverrides).push_back(std::move(phoneticOverride));
    }
    const auto byIndex = [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; };
    std::stable_sort(restored.markupOverrides.begin(), restored.markupOverrides.end(), byIndex);
    std::stable_sort(restored.inlineOverrides.begin(), restored.inlineOverrides.end(), byIndex);
    return restored;
}

}  // namespace sonvale
