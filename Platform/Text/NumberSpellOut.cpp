#include "Platform/Text/NumberSpellOut.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace text {

struct NumberSpellOut::Rules {
    std::unique_ptr<icu::RuleBasedNumberFormat> prototype;  // never formats; copied per thread
    std::uint64_t identity = 0;
};

namespace {

std::atomic<std::uint64_t> nextIdentity{1};

}  // namespace

NumberSpellOut::NumberSpellOut(std::string locale) : locale_(std::move(locale)), rules_(std::make_unique<Rules>()) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale_.c_str()), status);
    if (U_SUCCESS(status)) {
        format->setMaximumFractionDigits(0);
        format->setRoundingMode(icu::NumberFormat::kRoundDown);
        rules_->prototype = std::move(format);
    }
    rules_->identity = nextIdentity.fetch_add(1);
}

NumberSpellOut::~NumberSpellOut() = default;

std::optional<std::string> NumberSpellOut::format(std::int64_t value) const {
    if (!rules_->prototype) return std::nullopt;
    // A formatter keeps scratch state while it formats: every thread formats with its own
    // copy, keyed by the formatter it was copied from (identities are never reused).
    thread_local std::unordered_map<std::uint64_t, std::unique_ptr<icu::RuleBasedNumberFormat>> copies;
    auto& copy = copies[rules_->identity];
    if (!copy) copy.reset(rules_->prototype->clone());
    if (!copy) return std::nullopt;
    icu::UnicodeString words;
    copy->format(static_cast<int64_t>(value), words);
    if (words.isEmpty()) return std::nullopt;
    std::string result;
    words.toUTF8String(result);
    return result;
}

}  // namespace text
