/*
 * Checks that random UUIDs come out distinct and in version 4 form, and that parsing and printing
 * agree: lower-case text is accepted and printed in upper case, while malformed text gives no
 * value.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Sonvale/Shared/UUID.hpp"

namespace {

using sonvale::UUID;

TEST(UUID, RandomIdentifiersAreVersionFourUpperCaseAndDistinct) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        const std::string text = uuid.uuidString();
        // Fatal, since the checks below index up to position 19.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[8], '-');
        EXPECT_EQ(text[13], '-');
        EXPECT_EQ(text[14], '4') << text;
        // The first digit of the fourth group carries the variant bits 10xx, which leaves 8, 9, A
        // or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(UUID, TextRoundTripsAndMalformedTextIsRefused) {
    const auto parsed = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString(parsed->uuidString()), parsed);
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC+0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
}

}  // namespace
