/*
 * Compiles patterns with ICU once and runs searches over UTF-16 text, reporting UTF-16 ranges.
 * Construction goes through makeCompiled, which leaves a constant Compiled that copies of the
 * expression share. Searching, counting and replacing all go through forEachMatch, which makes a
 * fresh matcher per call, so no search state is shared between calls or threads. The callers
 * differ only in the callback they hand it, whose answer decides whether the search goes on. UTF-8
 * overloads convert and then delegate, except escaping, which works on the bytes directly.
 */
#include "Platform/Text/RegularExpression.hpp"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/Utf16.hpp"

namespace text {

// The shared state behind an expression. makeCompiled fills it and hands it out as const, so
// copies can read it without a lock.
struct RegularExpression::Compiled {
    std::u16string source;
    RegexOptions options = RegexOptions::none;
    std::unique_ptr<icu::RegexPattern> pattern;  // immutable after compilation; matchers are made per call
    // Capture groups without the whole match; forEachMatch adds one when it sizes the ranges.
    std::size_t groups = 0;
};

namespace {

// The options cannot be cast straight to engine flags because the bits differ: caseInsensitive is
// 1, while UREGEX_CASE_INSENSITIVE is 2. A new option needs its own line here, or it is silently
// ignored.
uint32_t icuFlags(RegexOptions options) {
    uint32_t flags = 0;
    if (contains(options, RegexOptions::caseInsensitive)) flags |= UREGEX_CASE_INSENSITIVE;
    if (contains(options, RegexOptions::allowCommentsAndWhitespace)) flags |= UREGEX_COMMENTS;
    if (contains(options, RegexOptions::dotMatchesLineSeparators)) flags |= UREGEX_DOTALL;
    if (contains(options, RegexOptions::anchorsMatchLines)) flags |= UREGEX_MULTILINE;
    if (contains(options, RegexOptions::useUnixLineSeparators)) flags |= UREGEX_UNIX_LINES;
    if (contains(options, RegexOptions::useUnicodeWordBoundaries)) flags |= UREGEX_UWORD;
    return flags;
}

// A read-only view of `text` for the engine; no copy is made, so `text` must outlive it.
icu::UnicodeString aliasOf(std::u16string_view text) {
    // An empty view may carry a null data pointer, so the alias points at a static terminated
    // string instead.
    static const char16_t empty[] = u"";
    if (text.empty()) return icu::UnicodeString(true, empty, 0);
    // The false says that the text is not known to be NUL-terminated, which a view never promises.
    return icu::UnicodeString(false, text.data(), icustrings::checkedLength(text.size(), "matching"));
}

// Runs the matcher over `text`, handing each match to `body` until it answers false.
template <typename Body>
void forEachMatch(const icu::RegexPattern& pattern, std::size_t groups, std::u16string_view text, Body&& body) {
    // The matcher refers to this object rather than copying it, so it has to be a named local
    // declared before the matcher and destroyed after it.
    icu::UnicodeString input = aliasOf(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error(std::string("text: matcher failed: ") + u_errorName(status));
    // After an empty match the engine moves on by itself, so a pattern such as "x*" still ends: on
    // "ab" it matches at 0, 1 and 2.
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::vector<std::optional<Range>> ranges(groups + 1);
        for (std::size_t group = 0; group <= groups; ++group) {
            // A group that took no part reports -1 and its entry stays absent. For "(a)|(b)" on
            // "b" the entries are {0,1}, absent, {0,1}.
            const int32_t start = matcher->start(static_cast<int32_t>(group), status);
            const int32_t end = matcher->end(static_cast<int32_t>(group), status);
            if (U_SUCCESS(status) && start >= 0 && end >= start)
                ranges[group] = Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
        }
        if (!body(RegexMatch(std::move(ranges)))) return;
    }
    // find answers false both at the end of the matches and on an engine error; only the status
    // tells them apart. By then the callback has already seen the earlier matches.
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: matching failed: ") + u_errorName(status));
}

// Characters that carry a meaning somewhere in the pattern syntax (outside or inside
// sets, or with comments allowed). A backslash before any of them makes it literal.
bool needsPatternEscape(char32_t c) {
    switch (c) {
        case '\\': case '*': case '?': case '+': case '[': case ']': case '(': case ')': case '{': case '}':
        case '^': case '$': case '|': case '.': case '/': case '-': case '&': case '~': case '#': case ':':
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
            return true;
        // Letters and digits must stay out of the list, since a backslash can give them a meaning:
        // "\d" is the digit class, not the letter d.
        default:
            return false;
    }
}

}  // namespace

// throwOnFailure decides only what happens to a pattern that does not compile. A matcher that
// cannot be created throws runtime_error either way.
std::shared_ptr<const RegularExpression::Compiled> RegularExpression::makeCompiled(std::u16string_view source,
                                                                                  RegexOptions options,
                                                                                  bool throwOnFailure) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // A copy, not a view: the compiled pattern may keep referring to its source.
    icu::UnicodeString patternText(source.data(), icustrings::checkedLength(source.size(), "matching"));
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(patternText, icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !pattern) {
        if (!throwOnFailure) return nullptr;
        // The offset is signed, and a negative one would turn into a huge size_t without the
        // clamp.
        throw RegexError(toUtf8(source), u_errorName(status), static_cast<std::size_t>(std::max<int32_t>(parseError.offset, 0)));
    }
    // The group count is known to a matcher only; one on the empty text answers it.
    icu::UnicodeString empty;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(empty, status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error(std::string("text: matcher failed: ") + u_errorName(status));
    auto compiled = std::make_shared<Compiled>();
    compiled->source = std::u16string(source);
    compiled->options = options;
    compiled->groups = static_cast<std::size_t>(matcher->groupCount());
    // Moving the unique_ptr does not move the pattern object, so the matcher above, which refers
    // to it, stays valid until it is destroyed on return.
    compiled->pattern = std::move(pattern);
    return compiled;
}

RegularExpression::RegularExpression(std::u16string_view pattern, RegexOptions options)
    : compiled_(makeCompiled(pattern, options, true)) {}

// The converted text is a temporary that lives until the delegated constructor returns; that is
// enough, because makeCompiled keeps its own copy of the source.
RegularExpression::RegularExpression(std::string_view patternUtf8, RegexOptions options)
    : RegularExpression(std::u16string_view(toUtf16(patternUtf8)), options) {}

std::optional<RegularExpression> RegularExpression::compile(std::u16string_view pattern, RegexOptions options) {
    auto compiled = makeCompiled(pattern, options, false);
    // Null stops here, so no expression is ever built around it; the accessors and searches
    // dereference compiled_ without a check. Only a moved-from value lacks it.
    if (!compiled) return std::nullopt;
    return RegularExpression(std::move(compiled));
}

std::optional<RegularExpression> RegularExpression::compile(std::string_view patternUtf8, RegexOptions options) {
    return compile(std::u16string_view(toUtf16(patternUtf8)), options);
}

const std::u16string& RegularExpression::pattern() const { return compiled_->source; }

RegexOptions RegularExpression::options() const { return compiled_->options; }

std::size_t RegularExpression::numberOfCaptureGroups() const { return compiled_->groups; }

std::vector<RegexMatch> RegularExpression::matches(std::u16string_view text) const {
    std::vector<RegexMatch> result;
    forEachMatch(*compiled_->pattern, compiled_->groups, text, [&](RegexMatch match) {
        result.push_back(std::move(match));
        return true;
    });
    return result;
}

std::optional<RegexMatch> RegularExpression::firstMatch(std::u16string_view text) const {
    std::optional<RegexMatch> result;
    forEachMatch(*compiled_->pattern, compiled_->groups, text, [&](RegexMatch match) {
        result = std::move(match);
        // Answering false ends the search after one match, so the rest of the text is not scanned.
        return false;
    });
    return result;
}

// Empty matches count too. Each match still has its ranges built, so this saves the result list
// but not the work per match.
std::size_t RegularExpression::numberOfMatches(std::u16string_view text) const {
    std::size_t count = 0;
    forEachMatch(*compiled_->pattern, compiled_->groups, text, [&](const RegexMatch&) {
        ++count;
        return true;
    });
    return count;
}

// The match passed to the callback is a temporary; a callback that wants to keep it must copy it.
void RegularExpression::enumerateMatches(std::u16string_view text,
                                         const std::function<bool(const RegexMatch&)>& body) const {
    forEachMatch(*compiled_->pattern, compiled_->groups, text, [&](const RegexMatch& match) { return body(match); });
}

std::u16string RegularExpression::replacingMatches(std::u16string_view text,
                                                   const ReplacementTemplate& replacement) const {
    std::u16string result;
    // End of the last match replaced, thus the start of the text not yet copied. Matches come left
    // to right without overlap, so range.location is never below it and the subtraction below
    // cannot wrap.
    std::size_t copied = 0;
    bool matched = false;
    forEachMatch(*compiled_->pattern, compiled_->groups, text, [&](const RegexMatch& match) {
        matched = true;
        const Range range = match.range();
        result.append(text.substr(copied, range.location - copied));
        // With "\d+" and the template "<$0>", "a1b22" grows to "a<1>" with copied at 2, then to
        // "a<1>b<22>" with copied at 5.
        replacement.appendExpansion(match, text, result);
        copied = range.end();
        return true;
    });
    if (!matched) return std::u16string(text);
    // When the last match ends the text, copied equals its size, for which substr gives an empty
    // view instead of throwing.
    result.append(text.substr(copied));
    return result;
}

// The template is parsed anew on each call; for repeated use, build a ReplacementTemplate once and
// pass that.
std::u16string RegularExpression::replacingMatches(std::u16string_view text, std::u16string_view templateText) const {
    return replacingMatches(text, ReplacementTemplate(templateText));
}

std::string RegularExpression::replacingMatches(std::string_view textUtf8, std::string_view templateTextUtf8) const {
    const std::u16string text = toUtf16(textUtf8);
    return toUtf8(replacingMatches(std::u16string_view(text), ReplacementTemplate(templateTextUtf8)));
}

// Working by code unit is enough: the escaped characters are all ASCII, and no half of a surrogate
// pair has such a value. "a.b" becomes "a\.b".
std::u16string RegularExpression::escapedPattern(std::u16string_view literal) {
    std::u16string result;
    result.reserve(literal.size());
    for (char16_t c : literal) {
        if (needsPatternEscape(c)) result.push_back(u'\\');
        result.push_back(c);
    }
    return result;
}

std::string RegularExpression::escapedPattern(std::string_view literalUtf8) {
    // Every character that needs escaping is ASCII, and UTF-8 never uses ASCII bytes
    // inside a multi-byte sequence, so the bytes can be escaped one by one.
    std::string result;
    result.reserve(literalUtf8.size());
    for (char c : literalUtf8) {
        // The cast keeps bytes from 0x80 up in 128 to 255 where char is signed, instead of
        // sign-extending them.
        if (needsPatternEscape(static_cast<unsigned char>(c))) result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

}  // namespace text
