#pragma once
// A compiled regular expression in the ICU syntax, matched over the UTF-16 form of a text.
// Compile once and reuse: a value shares its compiled form with its copies, and matching
// is safe from several threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Text/RegexError.hpp"
#include "Platform/Text/RegexMatch.hpp"
#include "Platform/Text/RegexOptions.hpp"
#include "Platform/Text/ReplacementTemplate.hpp"

namespace text {

class RegularExpression {
public:
    /// Compiles `pattern`; throws RegexError when it is not a valid expression.
    explicit RegularExpression(std::u16string_view pattern, RegexOptions options = RegexOptions::none);
    explicit RegularExpression(std::string_view patternUtf8, RegexOptions options = RegexOptions::none);

    /// Compiles `pattern`, or answers nothing when it is not a valid expression.
    static std::optional<RegularExpression> compile(std::u16string_view pattern,
                                                    RegexOptions options = RegexOptions::none);
    static std::optional<RegularExpression> compile(std::string_view patternUtf8,
                                                    RegexOptions options = RegexOptions::none);

    const std::u16string& pattern() const;
    RegexOptions options() const;
    std::size_t numberOfCaptureGroups() const;

    /// Every non-overlapping match, left to right, with ranges in UTF-16 code units of `text`.
    std::vector<RegexMatch> matches(std::u16string_view text) const;
    std::optional<RegexMatch> firstMatch(std::u16string_view text) const;
    std::size_t numberOfMatches(std::u16string_view text) const;

    /// Calls `body` for every match, left to right, until it answers false.
    void enumerateMatches(std::u16string_view text, const std::function<bool(const RegexMatch&)>& body) const;

    /// `text` with every non-overlapping match, left to right, replaced by the template's expansion.
    std::u16string replacingMatches(std::u16string_view text, const ReplacementTemplate& replacement) const;
    /// As above; the template text is parsed by ReplacementTemplate.
    std::u16string replacingMatches(std::u16string_view text, std::u16string_view templateText) const;
    /// As above for UTF-8 text and template.
    std::string replacingMatches(std::string_view textUtf8, std::string_view templateTextUtf8) const;

    /// A pattern that matches `literal` exactly: every character with a meaning in the
    /// pattern syntax is preceded by a backslash.
    static std::u16string escapedPattern(std::u16string_view literal);
    static std::string escapedPattern(std::string_view literalUtf8);

    /// A template that yields `literal` exactly (see ReplacementTemplate::escaped).
    static std::u16string escapedTemplate(std::u16string_view literal) { return ReplacementTemplate::escaped(literal); }
    static std::string escapedTemplate(std::string_view literalUtf8) { return ReplacementTemplate::escaped(literalUtf8); }

private:
    struct Compiled;
    // Compiles `source`; on failure throws RegexError, or answers null when `throwOnFailure` is false.
    static std::shared_ptr<const Compiled> makeCompiled(std::u16string_view source, RegexOptions options,
                                                        bool throwOnFailure);
    explicit RegularExpression(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace text
