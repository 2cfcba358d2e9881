#pragma once
// Whole numbers written out as words by the rule-based spell-out rules of a locale
// ("en_US_POSIX": 21 -> "twenty-one", 1234 -> "one thousand two hundred thirty-four").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace text {

class NumberSpellOut {
public:
    /// A formatter for `locale` (an ICU locale identifier). The rules are loaded once here;
    /// each thread that formats works on its own copy of them, so one value may be shared.
    explicit NumberSpellOut(std::string locale);
    ~NumberSpellOut();
    NumberSpellOut(const NumberSpellOut&) = delete;
    NumberSpellOut& operator=(const NumberSpellOut&) = delete;

    /// The words of `value`, or nothing when the rules are unavailable or give no text.
    std::optional<std::string> format(std::int64_t value) const;

    const std::string& locale() const { return locale_; }

private:
    struct Rules;
    std::string locale_;
    std::unique_ptr<Rules> rules_;
};

}  // namespace text
