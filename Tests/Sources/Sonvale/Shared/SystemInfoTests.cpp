/*
 * Checks how details of the host are read, put into text and logged. Tests on the fake host
 * replace the sources with scratch files and fixed functions, so parsing and fallbacks can be
 * compared exactly. Tests on the real machine can rely only on shape, on relations between
 * readings and on the build's architecture. The logging tests swap in a capturing sink and count
 * the host lines, which have to appear once per reporter however many callers or threads ask.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/SystemInfo.hpp"
#include "Sonvale/Shared/SystemInfoReporter.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace SI = sonvale::SystemInfo;
using testsupport::ScratchFolder;

// A host made of files in a scratch folder and fixed numbers; nothing of the real system.
class FakeHost : public ::testing::Test {
protected:
    FakeHost() {
        sources.processStatus = folder / "status";
        sources.cpuInfo = folder / "cpuinfo";
        // Order matters in both lists: the paths are tried from first to last, and a later one
        // counts when the earlier gives nothing.
        sources.machineModel = {folder / "devicetree-model", folder / "dmi-product"};
        sources.osRelease = {folder / "etc-os-release", folder / "lib-os-release"};
        sources.kernel = [] { return SI::Kernel{"Linux", "6.1.0-test"}; };
        sources.activeProcessorCount = [] { return 3L; };
        sources.processorCount = [] { return 4L; };
        // 16 << 30 bytes is 16 GiB, which the summary shows as "16 GB".
        sources.physicalMemory = [] { return std::optional<std::uint64_t>(16ull << 30); };
    }

    ScratchFolder folder;
    SI::Sources sources;
};

TEST_F(FakeHost, MemoryReadingsComeFromTheStatusFile) {
    struct Row {
        const char* what;
        std::optional<std::string> status;  // nullopt: no file
        std::optional<std::uint64_t> current, peak;
    };
    // A kB in this file is 1024 bytes, so 2048 kB reads as 2097152. A line without its unit or
    // without a number yields no value, and the two readings are independent: a bad VmRSS line
    // does not hide a good VmHWM.
    const std::vector<Row> rows{
        {"both present", "Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n", 1024 * 1024, 2048 * 1024},
        {"peak missing", "VmRSS:\t 10 kB\n", 10 * 1024, std::nullopt},
        {"unit missing", "VmRSS:\t 10\nVmHWM: 12 kB\n", std::nullopt, 12 * 1024},
        {"not a number", "VmRSS:\t lots kB\n", std::nullopt, std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        // The file from the previous row has to go first, or the "no file" row would read old
        // contents.
        std::filesystem::remove(sources.processStatus);
        if (row.status) folder.write("status", *row.status);
        EXPECT_EQ(SI::currentResidentMemoryBytes(sources), row.current) << row.what;
        EXPECT_EQ(SI::peakResidentMemoryBytes(sources), row.peak) << row.what;
    }
}

TEST(SystemInfo, RealProcessHasResidentAndPeakMemory) {
    auto current = SI::currentResidentMemoryBytes();
    auto peak = SI::peakResidentMemoryBytes();
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(peak.has_value());
    EXPECT_GT(*current, 0u);

    // Touching 32 MiB shows up in both readings.
    constexpr size_t size = 32u << 20;
    auto block = std::make_unique<char[]>(size);
    // Freshly allocated pages generally become resident when they are first written, so allocating
    // alone might not move the readings.
    std::memset(block.get(), 1, size);
    auto after = SI::currentResidentMemoryBytes();
    auto peakAfter = SI::peakResidentMemoryBytes();
    ASSERT_TRUE(after && peakAfter);
    // Asking for half the block, 16 MiB, leaves room for other pages that drop out of memory
    // between the two readings.
    EXPECT_GE(*after, *current + size / 2);
    EXPECT_GE(*peakAfter, *after);
    // Reading the block after the measurements keeps its contents in use, so the memset cannot be
    // dropped as having no effect.
    EXPECT_EQ(block[size - 1], 1);
}

TEST_F(FakeHost, ChipFallsBackFromModelNameToMachineModelToUnknown) {
    struct Row {
        const char* what;
        std::optional<std::string> cpuInfo, deviceTree, dmi;
        const char* chip;
    };
    const std::string armCpuInfo = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n";
    // Strings with an embedded NUL are given an explicit length, because a plain literal would be
    // cut there. The chip name ends at that NUL, so "junk" disappears, and the stray 0xFF byte
    // becomes the replacement character U+FFFD, written EF BF BD in UTF-8. With several model name
    // lines the first wins, and a blank value counts as missing.
    const std::vector<Row> rows{
        {"model name", "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Processor\nmodel name\t: Other\n",
         std::string("Board\0", 6), std::nullopt, "Intel(R) Xeon(R) Processor"},
        {"device tree after a cpuinfo without model name", armCpuInfo, std::string("Raspberry Pi 4 Model B\0", 23),
         "Ignored", "Raspberry Pi 4 Model B"},
        {"dmi when the device tree is missing", armCpuInfo, std::nullopt, "Precision 5570\n", "Precision 5570"},
        {"empty model name falls through", "model name\t:\n", std::nullopt, "Board X\n", "Board X"},
        {"empty machine model falls through", std::nullopt, std::string("\0", 1), "  \n", "UnknownChip"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "UnknownChip"},
        {"invalid UTF-8 repaired", std::nullopt, std::string("Chip\xFF\0junk", 10), std::nullopt,
         "Chip\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        // Rows share the folder, so files left by an earlier row would otherwise satisfy a
        // fallback that this row expects to be absent.
        std::filesystem::remove(sources.cpuInfo);
        for (const auto& path : sources.machineModel) std::filesystem::remove(path);
        if (row.cpuInfo) folder.write("cpuinfo", *row.cpuInfo);
        if (row.deviceTree) folder.write("devicetree-model", *row.deviceTree);
        if (row.dmi) folder.write("dmi-product", *row.dmi);
        EXPECT_EQ(SI::chipName(sources), row.chip) << row.what;
    }
}

TEST_F(FakeHost, OperatingSystemVersionFromOsReleaseAndKernel) {
    struct Row {
        const char* what;
        std::optional<std::string> etc, lib;
        bool kernel;
        const char* version;
    };
    // PRETTY_NAME is used when present; otherwise NAME is joined with VERSION, or with VERSION_ID
    // when there is no VERSION. In the second row VERSION wins although VERSION_ID comes first in
    // the file. Values may be bare or in single or double quotes, and backslash escapes are
    // resolved. The second path is read when the first file is missing.
    const std::vector<Row> rows{
        {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "PRETTY_NAME=x",
         true, "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-test)"},
        {"name and version", "# comment\nNAME='Fedora Linux'\nVERSION_ID=39\nVERSION=\"39 (Workstation)\"\n",
         std::nullopt, true, "Fedora Linux 39 (Workstation) (Kernel 6.1.0-test)"},
        {"name and version id", "NAME=Arch\nVERSION_ID=rolling\n", std::nullopt, true,
         "Arch rolling (Kernel 6.1.0-test)"},
        {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n", std::nullopt, true, "Say \"hi\" (Kernel 6.1.0-test)"},
        {"second path", std::nullopt, "PRETTY_NAME=\"Alpine Linux v3.19\"\n", true,
         "Alpine Linux v3.19 (Kernel 6.1.0-test)"},
        {"no os-release", std::nullopt, std::nullopt, true, "Kernel 6.1.0-test"},
        {"no kernel", "PRETTY_NAME=Plain\n", std::nullopt, false, "Plain"},
        {"nothing", std::nullopt, std::nullopt, false, "Unknown"},
    };
    for (const Row& row : rows) {
        for (const auto& path : sources.osRelease) std::filesystem::remove(path);
        if (row.etc) folder.write("etc-os-release", *row.etc);
        if (row.lib) folder.write("lib-os-release", *row.lib);
        // Replaces the kernel source for this row alone; the end of the loop body puts the working
        // one back for the next.
        if (!row.kernel) sources.kernel = [] { return std::optional<SI::Kernel>(); };
        EXPECT_EQ(SI::operatingSystemVersion(sources), row.version) << row.what;
        sources.kernel = [] { return SI::Kernel{"Linux", "6.1.0-test"}; };
    }
}

TEST_F(FakeHost, SummaryKeepsFieldOrderAndSeparators) {
    folder.write("etc-os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    folder.write("cpuinfo", "model name\t: Test CPU @ 2.00GHz\n");
    // Cores are written as active/total, here 3/4. The architecture is taken from the code under
    // test because it depends on the build.
    EXPECT_EQ(SI::summary(sources), "Linux Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-test), arch=" +
                                        std::string(SI::architecture()) +
                                        ", chip=Test CPU @ 2.00GHz, cores=3/4, mem=16 GB, rosetta=false");

    // Every source failing still gives a complete line.
    SI::Sources broken = sources;
    // The changes go to a copy, so the fixture's own sources stay as they were.
    broken.kernel = [] { return std::optional<SI::Kernel>(); };
    broken.cpuInfo = folder / "missing";
    broken.osRelease = {};
    broken.physicalMemory = [] { return std::optional<std::uint64_t>(); };
    // Unknown memory is formatted like zero bytes, which gives "Zero KB". The leading "Linux"
    // remains even though the kernel source returns nothing.
    EXPECT_EQ(SI::summary(broken), "Linux Unknown, arch=" + std::string(SI::architecture()) +
                                       ", chip=UnknownChip, cores=3/4, mem=Zero KB, rosetta=false");
}

TEST(SystemInfo, RealSummaryDescribesThisHost) {
    std::string line = SI::summary();
    // The values differ from host to host, so the fields, their order and their separators are
    // what is matched. The memory part needs digits, so "Zero KB" from a failed reading would not
    // match.
    std::regex shape(R"(\S+ .+, arch=(x86_64|arm64|\w+), chip=.+, cores=\d+/\d+, mem=[\d,.]+ [KMGTPE]B, rosetta=false)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
#if defined(__x86_64__)
    EXPECT_EQ(SI::architecture(), "x86_64");
    EXPECT_TRUE(SI::isIntelMac);
    EXPECT_FALSE(SI::isAppleSilicon);
#elif defined(__aarch64__)
    // The compiler's aarch64 is reported as "arm64". The flag checked next follows the
    // architecture, so it is true on Linux as well.
    EXPECT_EQ(SI::architecture(), "arm64");
    EXPECT_TRUE(SI::isAppleSilicon);
#endif
}

TEST(SystemInfo, MemoryCountIn1024BasedUnits) {
    struct Row {
        std::uint64_t bytes;
        const char* text;
    };
    // Units change at 1024, so 1000 * 1024 bytes is still "1,000 KB". KB values are rounded to
    // whole numbers, 1.5 becoming 2, while GB values keep up to two decimals without trailing
    // zeros: 16 + 700/1024 is 16.6836, shown as "16.68 GB".
    const std::vector<Row> rows{
        {0, "Zero KB"},
        {1, "1 byte"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1000ull * 1024, "1,000 KB"},
        {1024ull * 1024, "1 MB"},
        {1536ull * 1024, "1.5 MB"},
        {(1ull << 30) - 1, "1 GB"},  // 1023.99... MB rounds into the next unit
        {16ull << 30, "16 GB"},
        {(16ull << 30) + (700ull << 20), "16.68 GB"},
        {(15ull << 30) + (512ull << 20), "15.5 GB"},
        {2ull << 40, "2 TB"},
    };
    for (const Row& row : rows) EXPECT_EQ(SI::formatMemoryByteCount(row.bytes), row.text) << row.bytes;
}

class HostLogging : public ::testing::Test {
protected:
    // The sink is shared by the whole process, so TearDown has to clear it or later tests would
    // keep logging into this one.
    void SetUp() override { oslog::setSink(sink); }
    void TearDown() override { oslog::setSink(nullptr); }

    // Picks out the host lines by their prefix, so that other messages caught by the sink do not
    // disturb the counts.
    std::vector<oslog::Record> hostLines() const {
        std::vector<oslog::Record> lines;
        for (auto& record : sink->records()) {
            if (record.message.starts_with("Host environment: ")) lines.push_back(record);
        }
        return lines;
    }

    // GoogleTest builds a new fixture for each test, so the records start empty each time.
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
};

TEST_F(HostLogging, ReporterLogsOnceAcrossThreads) {
    // This reporter is local and has its own once-only state, so the result does not depend on
    // whether the shared one has already logged.
    sonvale::SystemInfoReporter reporter([] { return std::string("the host"); });
    EXPECT_FALSE(reporter.didLog());
    {
        // The inner scope matters: jthread joins in its destructor, so all eight calls have
        // finished before the lines are read.
        std::vector<std::jthread> loaders;
        for (int i = 0; i < 8; ++i) {
            loaders.emplace_back([&reporter, i] { reporter.logOnce(sonvale::AppLogger("Loader" + std::to_string(i))); });
        }
    }
    auto lines = hostLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Host environment: the host");
    EXPECT_EQ(lines[0].type, oslog::LogType::info);
    // Any of the threads may get there first, so the number after the prefix is left open.
    EXPECT_TRUE(lines[0].category.starts_with("Loader"));
    EXPECT_TRUE(reporter.didLog());
}

TEST_F(HostLogging, ProcessWideLogOnceWritesOneLineUnderTheFirstCaller) {
    // Needs to be the first use of the process-wide logger: its once-only state outlives a test,
    // and an earlier call in the same process would leave no line for this sink.
    SI::logOnce(sonvale::AppLogger("DownloadUtils"));
    SI::logOnce(sonvale::AppLogger("VadManager"));
    auto lines = hostLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "DownloadUtils");
    // The summary is computed again here, so this also needs the host details to read the same
    // both times.
    EXPECT_EQ(lines[0].message, "Host environment: " + SI::summary());
    EXPECT_TRUE(sonvale::SystemInfoReporter::shared().didLog());
}

}  // namespace
