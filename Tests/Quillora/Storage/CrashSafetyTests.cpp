// A writer killed (SIGKILL) at random points while it stores settings, dictionary entries and
// usage records, fifty times over one database: after each kill the database opens and holds
// exactly the writes that were committed. The writer is this test program started again on
// the hidden writer test; it reports each write through its standard output (a pipe) before
// it begins and once it is committed, so the test knows what must be there, and the one write
// the kill may have cut may be wholly there or wholly absent, never partly.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"
#include "Quillora/Storage/SettingsStore.hpp"
#include "Quillora/Storage/UsageStatsStore.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using testsupport::ChildProcess;
using testsupport::RawSqlite;
using testsupport::ScratchFolder;

constexpr const char* writerFolderVariable = "QUILLORA_CRASH_WRITER_DATA";
constexpr const char* writerFirstVariable = "QUILLORA_CRASH_WRITER_FIRST";

// Write number i is, by i % 3: a setting (one of five keys, so later writes replace earlier
// ones), a dictionary entry, or a usage record; its values are made from i.
std::string settingKey(int i) { return "crash.key" + std::to_string(i % 5); }
std::string settingValue(int i) { return "value " + std::to_string(i); }
std::string spokenForm(int i) { return "spoken " + std::to_string(i); }

void report(const char* what, int i) {
    std::printf("%s %d\n", what, i);
    std::fflush(stdout);  // the test reads it now, not when a buffer fills
}

// The writer process: endless writes from number QUILLORA_CRASH_WRITER_FIRST on, into the
// database below QUILLORA_CRASH_WRITER_DATA, until it is killed.
TEST(StorageCrashSafety, DISABLED_WriterProcess) {
    const char* folder = std::getenv(writerFolderVariable);
    const char* first = std::getenv(writerFirstVariable);
    if (!folder || !first) GTEST_SKIP() << "started only by the crash-safety test";
    sonvale::ScopedEnvironment data("XDG_DATA_HOME", std::string(folder));
    auto database = std::make_shared<AppDatabase>();
    SettingsStore settings(database);
    DictionaryStore dictionary(database);
    UsageStatsStore usage(database);
    for (int i = std::atoi(first);; ++i) {
        report("begin", i);
        switch (i % 3) {
            case 0: settings.set(settingKey(i), settingValue(i)); break;
            case 1: dictionary.add(spokenForm(i), "written " + std::to_string(i), "general", "en"); break;
            default: usage.recordDictation(i, 1.5, "model", std::string("en"), std::nullopt); break;
        }
        report("done", i);
    }
}

/// What the database holds, in the terms of the writes.
struct Contents {
    std::map<std::string, std::string> settings;
    std::set<int> dictionary;  // write numbers of the entries
    std::set<int> usage;       // write numbers of the records (their word counts)

    void apply(int i) {
        switch (i % 3) {
            case 0: settings[settingKey(i)] = settingValue(i); break;
            case 1: dictionary.insert(i); break;
            default: usage.insert(i); break;
        }
    }
    bool operator==(const Contents&) const = default;
};

std::string describe(const Contents& contents) {
    std::string text = "settings:";
    for (const auto& [key, value] : contents.settings) text += " " + key + "=" + value;
    text += "; dictionary:";
    for (int i : contents.dictionary) text += " " + std::to_string(i);
    text += "; usage:";
    for (int i : contents.usage) text += " " + std::to_string(i);
    return text;
}

Contents readBack(const ScratchFolder& scratch) {
    Contents contents;
    auto database = std::make_shared<AppDatabase>();  // opening (and migrating) must succeed
    SettingsStore settings(database);
    for (int k = 0; k < 5; ++k) {
        if (auto value = settings.get(settingKey(k))) contents.settings[settingKey(k)] = *value;
    }
    for (const auto& entry : DictionaryStore(database).fetchAll()) {
        const int i = std::stoi(entry.spokenForm.substr(std::string("spoken ").size()));
        EXPECT_EQ(entry.writtenForm, "written " + std::to_string(i));
        contents.dictionary.insert(i);
    }
    RawSqlite raw(scratch / "data/Quillora/quillora.sqlite");
    EXPECT_EQ(raw.query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    for (const auto& row : raw.query("SELECT wordsDictated FROM usage_stats")) contents.usage.insert(std::stoi(row.at(0)));
    return contents;
}

TEST(StorageCrashSafety, KilledWriterLosesNoCommittedWriteAndLeavesNoPartialOne) {
    ScratchFolder scratch;
    std::mt19937 random(20261214);  // fixed: a failure replays the same kills
    Contents committed;
    int next = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", first write " + std::to_string(next));
        auto writer = ChildProcess::start(
            {"/proc/self/exe", "--gtest_filter=StorageCrashSafety.DISABLED_WriterProcess", "--gtest_also_run_disabled_tests"},
            {{writerFolderVariable, (scratch / "data").string()}, {writerFirstVariable, std::to_string(next)}});
        ASSERT_TRUE(writer);

        // Let a random number of writes commit (none: the kill may land in the opening and
        // migration), then kill after a random extra moment, wherever the writer is then.
        const int commits = std::uniform_int_distribution<int>(0, 12)(random);
        for (int done = 0; done < commits;) {
            auto line = writer->nextLine(std::chrono::seconds(60));
            ASSERT_TRUE(line) << "the writer stopped reporting";
            if (line->rfind("done ", 0) == 0) ++done;
        }
        const auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
        for (auto until = std::chrono::steady_clock::now() + extra; std::chrono::steady_clock::now() < until;) {
        }
        writer->terminate(SIGKILL);
        while (writer->nextLine(std::chrono::seconds(10))) {
        }

        std::optional<int> pending;
        for (const auto& line : writer->lines()) {
            if (line.rfind("begin ", 0) == 0) {
                pending = std::stoi(line.substr(6));
            } else if (line.rfind("done ", 0) == 0) {
                const int i = std::stoi(line.substr(5));
                ASSERT_EQ(pending, i);
                committed.apply(i);
                pending.reset();
                next = i + 1;
            }
        }

        const Contents found = readBack(scratch);
        if (pending) {
            // The write in progress at the kill: all of it or nothing.
            Contents withPending = committed;
            withPending.apply(*pending);
            ASSERT_TRUE(found == committed || found == withPending)
                << "found " << describe(found) << "\ncommitted " << describe(committed) << "\nand maybe write "
                << *pending;
            committed = found;
            next = *pending + 1;
        } else {
            ASSERT_EQ(describe(found), describe(committed));
        }
    }
}

}  // namespace
}  // namespace quillora
