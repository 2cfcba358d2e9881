/*
 * Checks that log records reach an installed sink and that standard error output passes through an
 * installed writer. Both are set through free functions, outside any logger, so each test hands
 * back nullptr before it ends.
 */
#include <gtest/gtest.h>

#include "Platform/Log/OsLog.hpp"

namespace {

TEST(OsLog, CapturingSinkReceivesRecordsWithSubsystemAndCategory) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    oslog::Logger logger("com.example", "Thing");
    logger.log(oslog::LogType::error, "broken");
    oslog::setSink(nullptr);
    // The same logger is used after the sink is removed, so the single record expected below shows
    // that the sink is looked up at each call.
    logger.log(oslog::LogType::error, "after restore");

    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.example");
    EXPECT_EQ(records[0].category, "Thing");
    EXPECT_EQ(records[0].type, oslog::LogType::error);
    EXPECT_EQ(records[0].message, "broken");
}

TEST(OsLog, StandardErrorWriterCanBeReplacedAndRestored) {
    std::string seen;
    oslog::setStandardErrorWriter([&](std::string_view bytes) {
        seen += bytes;
        return 0;
    });
    EXPECT_EQ(oslog::writeStandardError("abc"), 0);
    oslog::setStandardErrorWriter(nullptr);
    EXPECT_EQ(seen, "abc");
}

}  // namespace
