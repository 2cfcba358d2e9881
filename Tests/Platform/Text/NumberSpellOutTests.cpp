/*
 * Checks that a const formatter, built for the en_US_POSIX locale, spells integers out in English
 * words, negatives and values beyond 32 bits included, and that several threads can share it and
 * get the same text.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Text/NumberSpellOut.hpp"

namespace {

using text::NumberSpellOut;

TEST(NumberSpellOut, WritesEnglishCardinals) {
    const NumberSpellOut formatter("en_US_POSIX");
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "zero"},
        {7, "seven"},
        {21, "twenty-one"},
        {100, "one hundred"},
        {1234, "one thousand two hundred thirty-four"},
        {1000000, "one million"},
        {-5, "minus five"},
        {2000000000000LL, "two trillion"},
    };
    for (const auto& [value, words] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(formatter.format(value), words);
    }
}

TEST(NumberSpellOut, ThreadsFormatAtOnceWithTheSameResult) {
    const NumberSpellOut formatter("en_US_POSIX");
    std::vector<std::string> results(4);
    {
        // std::jthread joins in its destructor, so the end of this block waits for the workers
        // before results is read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] {
                std::string joined;
                for (int i = 0; i < 200; ++i) joined += formatter.format(i * 37).value_or("?") + ";";
                results[t] = joined;
            });
    }
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    // Threads that all fell back to "?" would still agree with each other; i = 1 gives 37, so its
    // words must appear.
    EXPECT_NE(results[0].find("thirty-seven;"), std::string::npos);
}

}  // namespace
