#include <gtest/gtest.h>

#include <regex>

#include "Sonvale/Shared/AppLogger.hpp"

namespace {

using sonvale::AppLogger;

class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        oslog::setSink(sink);
        oslog::setStandardErrorWriter([this](std::string_view bytes) {
            consoleWrites.emplace_back(bytes);
            return failWrites ? EBADF : 0;
        });
    }
    void TearDown() override {
        oslog::setSink(nullptr);
        oslog::setStandardErrorWriter(nullptr);
        AppLogger::defaultSubsystem = "com.veyrant";
    }

    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
    std::vector<std::string> consoleWrites;
    bool failWrites = false;
};

TEST_F(AppLoggerTest, LevelsFromRawValues) {
    for (int raw = 0; raw <= 5; ++raw) {
        auto level = AppLogger::levelFromRawValue(raw);
        ASSERT_TRUE(level.has_value());
        EXPECT_EQ(static_cast<int>(*level), raw);
    }
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

TEST_F(AppLoggerTest, OnlyWarningsAndWorseReachTheConsoleWithTheirNames) {
    AppLogger logger("DownloadUtils");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    EXPECT_TRUE(consoleWrites.empty());

    struct Case {
        void (AppLogger::*log)(std::string_view) const;
        const char* name;
    };
    for (auto [log, name] : {Case{&AppLogger::warning, "WARN"}, Case{&AppLogger::error, "ERROR"},
                             Case{&AppLogger::fault, "FAULT"}}) {
        consoleWrites.clear();
        (logger.*log)("something happened");
        ASSERT_EQ(consoleWrites.size(), 1u) << name;
        std::regex line(std::string(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[)") + name +
                        R"(\] \[Sonvale\.DownloadUtils\] something happened\n)");
        EXPECT_TRUE(std::regex_match(consoleWrites[0], line)) << consoleWrites[0];
    }
}

TEST_F(AppLoggerTest, SystemLogRecordsUseTheMappedTypes) {
    AppLogger logger("com.sonvale.tts", "KokoroChunker");
    logger.debug("a");
    logger.info("b");
    logger.notice("c");
    logger.warning("d");
    logger.error("e");
    logger.fault("f");
    auto records = sink->records();
    ASSERT_EQ(records.size(), 6u);
    using T = oslog::LogType;
    std::vector<T> expected{T::debug, T::info, T::defaultType, T::error, T::error, T::fault};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].type, expected[i]);
        EXPECT_EQ(records[i].subsystem, "com.sonvale.tts");
        EXPECT_EQ(records[i].category, "KokoroChunker");
    }
    // The console prefix stays "Sonvale." whatever the subsystem.
    EXPECT_NE(consoleWrites.back().find("[Sonvale.KokoroChunker] f\n"), std::string::npos);
}

TEST_F(AppLoggerTest, ConsoleEchoDoesNotDependOnTheSystemLogTakingTheRecord) {
    struct DisabledSink : oslog::Sink {
        bool isEnabled(oslog::LogType) const override { return false; }
        void write(const oslog::Record&) override { ++writes; }
        int writes = 0;
    };
    auto disabled = std::make_shared<DisabledSink>();
    oslog::setSink(disabled);
    AppLogger logger("VadManager");
    logger.info("quiet");
    logger.warning("loud");
    EXPECT_EQ(disabled->writes, 0);
    ASSERT_EQ(consoleWrites.size(), 1u);
    EXPECT_NE(consoleWrites[0].find("] [WARN] [Sonvale.VadManager] loud\n"), std::string::npos) << consoleWrites[0];
}

TEST_F(AppLoggerTest, EmptyCategoryAndMultiLineMessagesAreWrittenUnchanged) {
    AppLogger("").warning("one\ntwo");
    ASSERT_EQ(consoleWrites.size(), 1u);
    auto& line = consoleWrites[0];
    EXPECT_NE(line.find("] [WARN] [Sonvale.] one\ntwo\n"), std::string::npos);
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadWhenALoggerIsMade) {
    AppLogger before("X");
    AppLogger::defaultSubsystem = "org.host";
    AppLogger after("Y");
    EXPECT_EQ(before.subsystem(), "com.veyrant");
    EXPECT_EQ(after.subsystem(), "org.host");
}

TEST_F(AppLoggerTest, FailedConsoleWriteIsReportedOnStandardOutput) {
    failWrites = true;
    testing::internal::CaptureStdout();
    AppLogger("C").error("lost");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Failed to write to stderr: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
