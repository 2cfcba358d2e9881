/*
 * Drives a PerformanceMonitor with a hand-moved clock and memory reading, so elapsed time, rtfx
 * and peak memory can be compared with exact numbers. The fixture routes log records into a
 * capturing sink, and the blocks handed to the monitor move the clock or the memory while they
 * run, as measured work would. Outcomes are checked in the returned metrics, in the stored history
 * and in the log. The last test leaves the fixture, uses the default clock and memory, and checks
 * that a running block does not hold up other calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/PerformanceMonitor.hpp"

namespace {

using sonvale::ASRPerformanceMetrics;
using sonvale::PerformanceMonitor;

constexpr std::uint64_t MiB = 1024 * 1024;

// A clock and a memory gauge the test moves by hand.
class PerformanceMonitorTest : public ::testing::Test {
protected:
    // The sink is set through a free function and outlasts the fixture object, so TearDown must
    // clear it or later tests would log into this one's sink.
    void SetUp() override { oslog::setSink(sink); }
    void TearDown() override { oslog::setSink(nullptr); }

    // Both closures capture this and read the members at call time, so changing now or memory
    // later reaches a monitor that already exists. The monitor must not be used after the fixture
    // is gone.
    PerformanceMonitor makeMonitor() {
        return PerformanceMonitor([this] { return now; }, [this] { return memory; });
    }

    std::vector<oslog::Record> performanceRecords() const {
        std::vector<oslog::Record> out;
        for (auto& r : sink->records()) {
            if (r.category == "Performance") out.push_back(r);
        }
        return out;
    }

    double now = 100.0;
    // nullopt plays the part of a reading that failed.
    std::optional<std::uint64_t> memory = 100 * MiB;
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
};

TEST_F(PerformanceMonitorTest, SessionRecordsTimeRtfxAndPeakMemory) {
    PerformanceMonitor monitor = makeMonitor();
    // The block moves the clock from 100 to 102, so rtfx is 60 / 2 = 30. Memory reads 100 MiB on
    // entry and 300 MiB after the block, and the larger one is the peak.
    auto [result, metrics] = monitor.trackSession("transcribe", 60.0f, [&] {
        now += 2.0;
        memory = 300 * MiB;
        return std::string("text");
    });
    EXPECT_EQ(result, "text");
    EXPECT_DOUBLE_EQ(metrics.totalProcessingTime, 2.0);
    EXPECT_FLOAT_EQ(metrics.rtfx, 30.0f);
    EXPECT_FLOAT_EQ(metrics.peakMemoryMB, 300.0f);
    // A session times its block as a whole, so the stage times stay at zero.
    EXPECT_EQ(metrics.preprocessorTime, 0.0);
    EXPECT_EQ(metrics.encoderTime, 0.0);
    EXPECT_EQ(metrics.decoderTime, 0.0);
    EXPECT_FALSE(metrics.gpuUtilization.has_value());
    EXPECT_TRUE(metrics.summary().ends_with("N/A"));
    ASSERT_EQ(monitor.metrics().size(), 1u);
    EXPECT_EQ(monitor.metrics()[0], metrics);

    auto records = performanceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, oslog::LogType::info);
    EXPECT_EQ(records[0].subsystem, "com.veyrant");
    EXPECT_EQ(records[0].message, "transcribe completed: " + metrics.summary());
}

TEST_F(PerformanceMonitorTest, PeakIsTheLargerReadingAndAFailedReadingCountsZero) {
    struct Row {
        const char* what;
        std::optional<std::uint64_t> before, after;
        float peak;
    };
    // 512 MiB plus 512 * 1024 bytes is 512.5 MiB, which shows that the conversion keeps the
    // fraction.
    const std::vector<Row> rows{
        {"memory fell", 500 * MiB, 200 * MiB, 500.0f},
        {"memory rose", 200 * MiB, 512 * MiB + 512 * 1024, 512.5f},
        {"first reading failed", std::nullopt, 64 * MiB, 64.0f},
        {"both failed", std::nullopt, std::nullopt, 0.0f},
    };
    for (const Row& row : rows) {
        PerformanceMonitor monitor = makeMonitor();
        // Set before the call because the first reading is taken on entry; the block then puts the
        // second value in place.
        memory = row.before;
        ASRPerformanceMetrics metrics = monitor.trackSession("op", 1.0f, [&] {
            now += 1.0;
            memory = row.after;
        });
        EXPECT_FLOAT_EQ(metrics.peakMemoryMB, row.peak) << row.what;
    }
}

TEST_F(PerformanceMonitorTest, ZeroElapsedTimeGivesInfiniteRtfx) {
    PerformanceMonitor monitor = makeMonitor();
    // The block leaves the clock alone, so the elapsed time is exactly zero.
    ASRPerformanceMetrics metrics = monitor.trackSession("instant", 5.0f, [] {});
    EXPECT_TRUE(std::isinf(metrics.rtfx));
    EXPECT_GT(metrics.rtfx, 0.0f);
}

TEST_F(PerformanceMonitorTest, AggregationOverRecordedOperations) {
    PerformanceMonitor monitor = makeMonitor();
    EXPECT_FALSE(monitor.getAggregatedMetrics().has_value());

    // rtfx 10 with a 100 MiB peak, then rtfx 20 with a 300 MiB peak.
    monitor.trackSession("a", 10.0f, [&] { now += 1.0; });
    memory = 300 * MiB;
    monitor.trackSession("b", 60.0f, [&] { now += 3.0; });
    auto aggregated = monitor.getAggregatedMetrics();
    ASSERT_TRUE(aggregated.has_value());
    // The mean is taken over the ratios of the operations: (10 / 1 + 60 / 3) / 2 = 15. Dividing
    // the totals would give 70 / 4 = 17.5.
    EXPECT_FLOAT_EQ(aggregated->averageRTFx, 15.0f);
    EXPECT_DOUBLE_EQ(aggregated->averageProcessingTime, 2.0);
    EXPECT_FLOAT_EQ(aggregated->maxMemoryMB, 300.0f);
    EXPECT_EQ(aggregated->sampleCount, 2);

    monitor.reset();
    EXPECT_FALSE(monitor.getAggregatedMetrics().has_value());
    EXPECT_TRUE(monitor.metrics().empty());
}

TEST_F(PerformanceMonitorTest, ThrowingBlockRecordsAndLogsNothing) {
    PerformanceMonitor monitor = makeMonitor();
    monitor.trackSession("first", 1.0f, [&] { now += 1.0; });
    // Drops the record of the first session, so the empty log below speaks for the broken one
    // alone.
    sink->clear();
    EXPECT_THROW(monitor.trackSession("broken", 1.0f, []() -> int { throw std::runtime_error("model failed"); }),
                 std::runtime_error);
    EXPECT_EQ(monitor.metrics().size(), 1u);
    EXPECT_TRUE(performanceRecords().empty());
    EXPECT_THROW(monitor.trackComponent("step", [] { throw std::logic_error("x"); }), std::logic_error);
}

TEST_F(PerformanceMonitorTest, ComponentTimingReturnsElapsedAndRecordsNothing) {
    PerformanceMonitor monitor = makeMonitor();
    // A block with a result gives back a pair of result and seconds; a void block, as below, gives
    // the seconds alone.
    auto [value, seconds] = monitor.trackComponent("encoder", [&] {
        now += 0.25;
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_DOUBLE_EQ(seconds, 0.25);
    double voidSeconds = monitor.trackComponent("decoder", [&] { now += 0.5; });
    EXPECT_DOUBLE_EQ(voidSeconds, 0.5);
    EXPECT_TRUE(monitor.metrics().empty());
    EXPECT_TRUE(performanceRecords().empty());
}

TEST(PerformanceMonitor, OtherCallsProceedWhileABlockRuns) {
    oslog::setSink(std::make_shared<oslog::CapturingSink>());
    PerformanceMonitor monitor;  // the real clock and memory
    // entered tells that the slow block is running, and release keeps it there. A monitor that
    // held a lock around the block would make this test hang instead of failing an expectation.
    std::promise<void> entered, release;
    std::jthread slow([&] {
        monitor.trackSession("slow", 1.0f, [&] {
            entered.set_value();
            release.get_future().wait();
        });
    });
    entered.get_future().wait();
    // The slow block is still running: these must not wait for it.
    auto [n, metrics] = monitor.trackSession("fast", 1.0f, [] { return 1; });
    EXPECT_EQ(n, 1);
    EXPECT_GT(metrics.peakMemoryMB, 0.0f);
    // Only the fast session counts here, since a session is recorded when its block has returned.
    EXPECT_EQ(monitor.getAggregatedMetrics()->sampleCount, 1);
    release.set_value();
    // The slow session is recorded after its block ends, so the thread must be joined before the
    // count can be relied on to be 2.
    slow.join();
    EXPECT_EQ(monitor.getAggregatedMetrics()->sampleCount, 2);
    oslog::setSink(nullptr);
}

}  // namespace
