/*
 * Checks how the settings object loads its values from the SQLite settings table, writes
 * assignments back, announces changes through Qt signals and fails at startup when the database
 * cannot be used. A test that opens the database first creates a ScratchFolder, under which the
 * database path then lies, so the folder has to be declared before the manager and outlives it.
 * Rows are planted before the manager is constructed, since it reads them while starting, and are
 * checked through a second, raw SQLite connection that does not go through the manager. Startup
 * failures are caught as StartupError in the same process, except for the permission cases, which
 * run in a child process because giving up root cannot be undone.
 */
#include "Quillora/App/SettingsManager.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "Platform/Log/OsLog.hpp"
#include "Quillora/App/StartupError.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using testsupport::RawSqlite;
using testsupport::ScratchFolder;

// Writes settings rows into a fresh database before the manager reads it.
void storeRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Constructing the database object creates the file and its settings table; without it the raw
    // INSERT below would have no table to write to.
    AppDatabase created;
    RawSqlite raw(AppDatabase::filePath());
    for (const auto& [key, value] : rows) {
        // The texts are pasted into the SQL between single quotes, so a key or value containing a
        // single quote would break the statement. The keys and values passed in this suite contain
        // none.
        raw.exec("INSERT INTO settings (key, value) VALUES ('" + key + "', '" + value + "')");
    }
}

// Reads one row past the manager, so a test sees what is really in the file and not what the
// manager holds in memory. A missing row comes back as an empty string, which makes it look the
// same as a row whose text is empty.
std::string storedValue(const std::string& key) {
    RawSqlite raw(AppDatabase::filePath());
    return raw.scalar("SELECT value FROM settings WHERE key = '" + key + "'");
}

// The database file exists after construction but its settings table has no rows: defaults live in
// memory until something is assigned. Writing them at load would make a default indistinguishable
// from a value the user chose.
TEST(SettingsManagerTests, NewDatabaseGivesDefaultsAndLoadingWritesNothing) {
    ScratchFolder scratch;
    SettingsManager settings;
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_EQ(settings.defaultLanguage(), "auto");
    EXPECT_DOUBLE_EQ(settings.doubleTapInterval(), 0.3);
    EXPECT_TRUE(settings.fillerRemovalEnabled());
    EXPECT_TRUE(settings.autoPunctuationEnabled());
    EXPECT_TRUE(settings.selfCorrectionEnabled());
    EXPECT_FALSE(settings.selectedMicrophoneUID().has_value());
    EXPECT_EQ(settings.hotkeyConfig(), HotkeyConfig::defaultConfig());
    EXPECT_EQ(settings.dictationMode(), DictationMode::pushToTalk);
    EXPECT_TRUE(settings.volumeDuckingEnabled());
    EXPECT_TRUE(std::filesystem::exists(scratch / "data/Quillora/quillora.sqlite"));
    RawSqlite raw(AppDatabase::filePath());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings"), "0");
}

// A flag leaves its default only on one exact spelling. launchAtLogin defaults to false and turns
// on only for "true", so "TRUE" gives false; the other flags default to true and turn off only for
// "false", so "FALSE" or "no" gives true.
TEST(SettingsManagerTests, StoredTextsLoadByExactCaseSensitiveRules) {
    struct Case {
        const char* key;
        const char* text;
        // The generic lambdas in the table take their argument as auto&, which deduces a const
        // manager here, so a check can read settings but cannot assign one.
        std::function<bool(const SettingsManager&)> holds;
    };
    // An interval that does not parse as a whole ("fast", "0.25s", empty) falls back to the
    // default 0.3, while one that parses but lies outside 0.2 to 0.5 moves to the nearer end: -1
    // gives 0.2 and 3600 gives 0.5. A hotkey needs two numbers: "12::3" still reads as 12 and 3
    // because the empty part is passed over, but "79" lacks the second, "cmd" is no number, and
    // 70000 exceeds the 16-bit limit of 65535, so those three give the default.
    const Case cases[] = {
        {"launchAtLogin", "true", [](auto& s) { return s.launchAtLogin(); }},
        {"launchAtLogin", "TRUE", [](auto& s) { return !s.launchAtLogin(); }},
        {"launchAtLogin", "1", [](auto& s) { return !s.launchAtLogin(); }},
        {"fillerRemovalEnabled", "false", [](auto& s) { return !s.fillerRemovalEnabled(); }},
        {"fillerRemovalEnabled", "FALSE", [](auto& s) { return s.fillerRemovalEnabled(); }},
        {"autoPunctuationEnabled", "false", [](auto& s) { return !s.autoPunctuationEnabled(); }},
        {"autoPunctuationEnabled", "TRUE", [](auto& s) { return s.autoPunctuationEnabled(); }},
        {"selfCorrectionEnabled", "false", [](auto& s) { return !s.selfCorrectionEnabled(); }},
        {"selfCorrectionEnabled", "no", [](auto& s) { return s.selfCorrectionEnabled(); }},
        {"volumeDuckingEnabled", "false", [](auto& s) { return !s.volumeDuckingEnabled(); }},
        {"volumeDuckingEnabled", "TRUE", [](auto& s) { return s.volumeDuckingEnabled(); }},
        {"doubleTapInterval", "0.25", [](auto& s) { return s.doubleTapInterval() == 0.25; }},
        {"doubleTapInterval", "4e-1", [](auto& s) { return s.doubleTapInterval() == 0.4; }},
        {"doubleTapInterval", "fast", [](auto& s) { return s.doubleTapInterval() == 0.3; }},
        {"doubleTapInterval", "nan", [](auto& s) { return s.doubleTapInterval() == 0.3; }},
        {"doubleTapInterval", "0.25s", [](auto& s) { return s.doubleTapInterval() == 0.3; }},
        {"doubleTapInterval", "", [](auto& s) { return s.doubleTapInterval() == 0.3; }},
        // Outside the intervals the hotkey pane offers: the nearest end, in the hotkey too.
        {"doubleTapInterval", "-1", [](auto& s) { return s.doubleTapInterval() == 0.2 && s.hotkeyConfig().doubleTapInterval == 0.2; }},
        {"doubleTapInterval", "0", [](auto& s) { return s.doubleTapInterval() == 0.2; }},
        {"doubleTapInterval", "0.05", [](auto& s) { return s.doubleTapInterval() == 0.2; }},
        {"doubleTapInterval", "3600", [](auto& s) { return s.doubleTapInterval() == 0.5 && s.hotkeyConfig().doubleTapInterval == 0.5; }},
        {"doubleTapInterval", "1e300", [](auto& s) { return s.doubleTapInterval() == 0.5; }},
        {"doubleTapInterval", "0.5", [](auto& s) { return s.doubleTapInterval() == 0.5; }},
        {"hotkeyConfig", "61:0", [](auto& s) { return s.hotkeyConfig().keyCode == 61 && s.hotkeyConfig().modifiers == 0; }},
        {"hotkeyConfig", "12::3", [](auto& s) { return s.hotkeyConfig().keyCode == 12 && s.hotkeyConfig().modifiers == 3; }},
        {"hotkeyConfig", "79", [](auto& s) { return s.hotkeyConfig() == HotkeyConfig::defaultConfig(); }},
        {"hotkeyConfig", "79:cmd", [](auto& s) { return s.hotkeyConfig() == HotkeyConfig::defaultConfig(); }},
        {"hotkeyConfig", "70000:0", [](auto& s) { return s.hotkeyConfig() == HotkeyConfig::defaultConfig(); }},
        {"dictationMode", "toggle", [](auto& s) { return s.dictationMode() == DictationMode::toggleMode; }},
        {"dictationMode", "Toggle", [](auto& s) { return s.dictationMode() == DictationMode::pushToTalk; }},
        {"dictationMode", "ptt", [](auto& s) { return s.dictationMode() == DictationMode::pushToTalk; }},
        {"defaultLanguage", "de", [](auto& s) { return s.defaultLanguage() == "de"; }},
        {"selectedMicrophoneUID", "usb-mic-1", [](auto& s) { return s.selectedMicrophoneUID() == "usb-mic-1"; }},
        {"selectedMicrophoneUID", "", [](auto& s) { return s.selectedMicrophoneUID() == ""; }},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the row of one case cannot influence the next.
        ScratchFolder scratch;
        storeRows({{c.key, c.text}});
        SettingsManager settings;
        EXPECT_TRUE(c.holds(settings)) << c.key << " = \"" << c.text << '"';
        // Correcting a value on load stays in memory. With "3600" stored the manager reports 0.5,
        // yet the row must still read "3600".
        EXPECT_EQ(storedValue(c.key), c.text) << "loading rewrote " << c.key;
    }
}

// The hotkey row holds just key code and modifiers, so the interval inside the loaded HotkeyConfig
// has to be filled in from the doubleTapInterval row. Here "79:1179648" and "0.45" combine into
// one configuration.
TEST(SettingsManagerTests, LoadedHotkeyTakesTheStoredDoubleTapInterval) {
    {
        ScratchFolder scratch;
        storeRows({{"doubleTapInterval", "0.45"}, {"hotkeyConfig", "79:1179648"}});
        SettingsManager settings;
        EXPECT_EQ(settings.hotkeyConfig(), (HotkeyConfig{79, 1179648, 0.45, std::nullopt}));
    }
    {
        ScratchFolder scratch;
        // With no hotkey row the default key is used, but it still takes the stored interval 0.2
        // instead of its own 0.3.
        storeRows({{"doubleTapInterval", "0.2"}});
        SettingsManager settings;
        EXPECT_EQ(settings.hotkeyConfig().keyCode, HotkeyConfig::fnKeyCode);
        EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.2);
    }
}

// The first manager is destroyed at the end of the inner block, before the rows are read and a
// second manager is built. What the second one reports can therefore come only from the file.
TEST(SettingsManagerTests, AssignmentsWriteTheirTextsAndSurviveARelaunch) {
    ScratchFolder scratch;
    {
        SettingsManager settings;
        settings.setLaunchAtLogin(true);
        settings.setDefaultLanguage("fr");
        settings.setDoubleTapInterval(0.35);
        settings.setFillerRemovalEnabled(false);
        settings.setAutoPunctuationEnabled(false);
        settings.setSelfCorrectionEnabled(false);
        settings.setSelectedMicrophoneUID("alsa_input.usb-mic");
        // The interval repeats the 0.35 assigned above on purpose: the row becomes "61:0" without
        // an interval, and the relaunched manager takes it from the doubleTapInterval row. Another
        // number here would be lost and the comparison after the relaunch would fail.
        settings.setHotkeyConfig({61, 0, 0.35, std::nullopt});
        settings.setDictationMode(DictationMode::toggleMode);
        settings.setVolumeDuckingEnabled(false);
    }
    const std::pair<const char*, const char*> rows[] = {
        {"launchAtLogin", "true"},         {"defaultLanguage", "fr"},           {"doubleTapInterval", "0.35"},
        {"fillerRemovalEnabled", "false"}, {"autoPunctuationEnabled", "false"}, {"selfCorrectionEnabled", "false"},
        {"selectedMicrophoneUID", "alsa_input.usb-mic"}, {"hotkeyConfig", "61:0"}, {"dictationMode", "toggle"},
        {"volumeDuckingEnabled", "false"},
    };
    for (const auto& [key, text] : rows) EXPECT_EQ(storedValue(key), text) << key;

    SettingsManager relaunched;
    EXPECT_TRUE(relaunched.launchAtLogin());
    EXPECT_EQ(relaunched.defaultLanguage(), "fr");
    EXPECT_DOUBLE_EQ(relaunched.doubleTapInterval(), 0.35);
    EXPECT_FALSE(relaunched.fillerRemovalEnabled());
    EXPECT_FALSE(relaunched.autoPunctuationEnabled());
    EXPECT_FALSE(relaunched.selfCorrectionEnabled());
    EXPECT_EQ(relaunched.selectedMicrophoneUID(), "alsa_input.usb-mic");
    EXPECT_EQ(relaunched.hotkeyConfig(), (HotkeyConfig{61, 0, 0.35, std::nullopt}));
    EXPECT_EQ(relaunched.dictationMode(), DictationMode::toggleMode);
    EXPECT_FALSE(relaunched.volumeDuckingEnabled());
}

// Both conversions are static, so no database is needed. The text is the shortest that reads back
// to the same double, yet keeps a decimal point: 1.0 becomes "1.0", and 0.1 + 0.2 needs all of
// "0.30000000000000004". The comparison is exact, since EXPECT_DOUBLE_EQ tolerates a few units in
// the last place and would accept 0.3 for that sum.
TEST(SettingsManagerTests, NumbersAreWrittenAsShortestRoundTripText) {
    const std::pair<double, const char*> cases[] = {{0.3, "0.3"}, {0.25, "0.25"}, {1.0, "1.0"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(SettingsManager::storedText(value), text);
        EXPECT_EQ(SettingsManager::parseDecimal(text), value) << text;
    }
    // The whole text must be a finite decimal number. Spaces, a decimal comma, hexadecimal, and an
    // exponent without digits are refused, and so is "1e400", which exceeds the largest double of
    // about 1.8e308. "1e300" still fits, which is why the loading test sees it limited to 0.5 and
    // not replaced by the default.
    for (const char* text : {"", "+", ".", "-.", "1e", "1e+", " 1", "1 ", "inf", "0x10", "1,5", "1e400"})
        EXPECT_FALSE(SettingsManager::parseDecimal(text).has_value()) << '"' << text << '"';
    // An explicit plus sign is accepted, and digits may be missing on one side of the point,
    // though not on both, as the refused "." shows.
    EXPECT_EQ(SettingsManager::parseDecimal("+.5"), 0.5);
    EXPECT_EQ(SettingsManager::parseDecimal("-2."), -2.0);
}

// Writing and notifying are decided separately: an assignment equal to the current value still
// reaches the table, but listeners hear nothing. The first assignment shows it for a default that
// had no row yet, since afterwards the row exists with "true".
TEST(SettingsManagerTests, EqualValueRewritesTheRowWithoutNotifying) {
    ScratchFolder scratch;
    SettingsManager settings;
    QSignalSpy ducking(&settings, &SettingsManager::volumeDuckingEnabledChanged);
    QSignalSpy language(&settings, &SettingsManager::defaultLanguageChanged);
    QSignalSpy interval(&settings, &SettingsManager::doubleTapIntervalChanged);

    settings.setVolumeDuckingEnabled(true);  // already true
    EXPECT_EQ(ducking.count(), 0);
    EXPECT_EQ(storedValue("volumeDuckingEnabled"), "true");

    RawSqlite raw(AppDatabase::filePath());
    // The text of the row does not change on an equal write, so the time stamp has to prove it. An
    // old date is planted because two real writes within the same second could carry equal stamps.
    raw.exec("UPDATE settings SET updatedAt = '2000-01-01 00:00:00'");
    settings.setVolumeDuckingEnabled(true);
    EXPECT_EQ(ducking.count(), 0);
    EXPECT_NE(raw.scalar("SELECT updatedAt FROM settings WHERE key = 'volumeDuckingEnabled'"), "2000-01-01 00:00:00");

    // Each signal ends at one: the two earlier assignments of true were silent and false counts,
    // "auto" equals the default and "es" counts, 0.3 equals the default and 0.4 counts.
    settings.setVolumeDuckingEnabled(false);
    settings.setDefaultLanguage("auto");
    settings.setDefaultLanguage("es");
    settings.setDoubleTapInterval(0.3);
    settings.setDoubleTapInterval(0.4);
    EXPECT_EQ(ducking.count(), 1);
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(interval.count(), 1);
    // The interval setting alone does not change the hotkey configuration.
    EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.3);
}

// Unlike the settings above, the hotkey has no equality check before its signal. Assigning the
// configuration it already has twice gives two notifications, and turns the default into a stored
// row, "65535:0".
TEST(SettingsManagerTests, HotkeyAssignmentAlwaysNotifies) {
    ScratchFolder scratch;
    SettingsManager settings;
    QSignalSpy hotkey(&settings, &SettingsManager::hotkeyConfigChanged);
    settings.setHotkeyConfig(settings.hotkeyConfig());
    settings.setHotkeyConfig(settings.hotkeyConfig());
    EXPECT_EQ(hotkey.count(), 2);
    EXPECT_EQ(storedValue("hotkeyConfig"), "65535:0");
}

// On a keyboard whose Fn key sends nothing the default becomes Right Ctrl: it replaces a
// hotkey that only came from the default, never one the user stored (also not a stored Fn),
// and loading still writes nothing.
TEST(SettingsManagerTests, KeyboardDefaultReplacesOnlyADefaultedHotkey) {
    HotkeyConfig rightControl = HotkeyConfig::defaultConfig();
    rightControl.keyCode = HotkeyConfig::rightControlKeyCode;
    struct Case {
        const char* stored;  // the hotkeyConfig row; nullptr: none
        std::uint16_t expectedKeyCode;
    };
    // "65535:0" is the row that tells the two origins apart: it names the same key as the built-in
    // default, but because it was stored it must survive the new default.
    const Case cases[] = {
        {nullptr, HotkeyConfig::rightControlKeyCode},
        {"79:cmd", HotkeyConfig::rightControlKeyCode},  // unreadable: as if nothing were stored
        {"65535:0", HotkeyConfig::fnKeyCode},
        {"79:0", 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
        ScratchFolder scratch;
        // The interval row is planted together with a hotkey row, so the case without one keeps
        // the default interval 0.3 and the others load 0.4.
        if (c.stored) storeRows({{"hotkeyConfig", c.stored}, {"doubleTapInterval", "0.4"}});
        SettingsManager settings;
        QSignalSpy changed(&settings, &SettingsManager::hotkeyConfigChanged);
        settings.setDefaultHotkeyConfig(rightControl);
        EXPECT_EQ(settings.defaultHotkeyConfig().keyCode, HotkeyConfig::rightControlKeyCode);
        EXPECT_EQ(settings.hotkeyConfig().keyCode, c.expectedKeyCode);
        EXPECT_EQ(settings.hotkeyConfig().modifiers, 0u);
        // The default passed in carries the interval 0.3, but the hotkey in force keeps the stored
        // setting. For "79:cmd" the key is replaced and the interval is still 0.4.
        EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, c.stored ? 0.4 : 0.3);
        // One signal is expected even where the stored key stays in force, because
        // defaultHotkeyConfig has changed as well.
        EXPECT_EQ(changed.count(), 1);
        // The unreadable "79:cmd" also stays in the table; replacing it in memory does not repair
        // the row.
        EXPECT_EQ(storedValue("hotkeyConfig"), c.stored ? c.stored : "");
        // The same default again changes nothing.
        settings.setDefaultHotkeyConfig(rightControl);
        EXPECT_EQ(changed.count(), 1);
    }
}

// A hotkey the user chooses after the default was set is theirs: a later default leaves it.
TEST(SettingsManagerTests, ChosenHotkeyOutlivesALaterDefault) {
    ScratchFolder scratch;
    SettingsManager settings;
    HotkeyConfig f18 = HotkeyConfig::defaultConfig();
    f18.keyCode = 79;
    // The assignment alone must mark the hotkey as chosen in the running manager. No reload from
    // the file happens between this and the later default.
    settings.setHotkeyConfig(f18);
    HotkeyConfig rightControl = HotkeyConfig::defaultConfig();
    rightControl.keyCode = HotkeyConfig::rightControlKeyCode;
    settings.setDefaultHotkeyConfig(rightControl);
    EXPECT_EQ(settings.hotkeyConfig().keyCode, 79);
}

// Properties are addressed by name at run time, so a misspelt or undeclared one would still
// compile. QObject::setProperty returns false for a name the class does not declare, which the
// first expectation catches; reading the hotkey back also needs HotkeyConfig to travel through
// QVariant.
TEST(SettingsManagerTests, PropertiesAreReachableThroughTheMetaObject) {
    ScratchFolder scratch;
    SettingsManager settings;
    QSignalSpy filler(&settings, &SettingsManager::fillerRemovalEnabledChanged);
    EXPECT_TRUE(settings.setProperty("fillerRemovalEnabled", false));
    EXPECT_FALSE(settings.fillerRemovalEnabled());
    EXPECT_EQ(filler.count(), 1);
    EXPECT_EQ(settings.property("doubleTapInterval").toDouble(), 0.3);
    EXPECT_EQ(settings.property("hotkeyConfig").value<HotkeyConfig>(), HotkeyConfig::defaultConfig());
}

// Clearing changes the value in memory and notifies once, but neither deletes nor empties the row,
// which keeps the text of the last assignment.
TEST(SettingsManagerTests, ClearingTheMicrophoneWritesNothing) {
    ScratchFolder scratch;
    SettingsManager settings;
    settings.setSelectedMicrophoneUID("auto");
    QSignalSpy microphone(&settings, &SettingsManager::selectedMicrophoneUIDChanged);
    settings.setSelectedMicrophoneUID(std::nullopt);
    EXPECT_FALSE(settings.selectedMicrophoneUID().has_value());
    EXPECT_EQ(microphone.count(), 1);
    EXPECT_EQ(storedValue("selectedMicrophoneUID"), "auto");
}

// A refused write does not roll the setting back: the manager goes on with 0.4 and notifies, the
// row keeps "0.25", and one error record names both the key and SQLite's reason.
TEST(SettingsManagerTests, FailedWriteKeepsTheValueAndLogsAnError) {
    ScratchFolder scratch;
    storeRows({{"doubleTapInterval", "0.25"}});
    SettingsManager settings;
    RawSqlite raw(AppDatabase::filePath());
    // Triggers belong to the database schema, so they also act on the manager's own connection.
    // Inserts and updates are both refused, so the write fails whichever way it reaches the row.
    raw.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    raw.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

    auto sink = std::make_shared<oslog::CapturingSink>();
    // The capturing sink is in place just for the assignment, so records from opening the database
    // are not counted. It is removed before the checks, because a failing ASSERT leaves the
    // function at once and would otherwise leave the sink installed for later tests.
    oslog::setSink(sink);
    QSignalSpy interval(&settings, &SettingsManager::doubleTapIntervalChanged);
    settings.setDoubleTapInterval(0.4);
    oslog::setSink(nullptr);

    EXPECT_DOUBLE_EQ(settings.doubleTapInterval(), 0.4);
    EXPECT_EQ(interval.count(), 1);
    EXPECT_EQ(storedValue("doubleTapInterval"), "0.25");
    auto records = sink->records();
    // An ASSERT and not an EXPECT, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, oslog::LogType::error);
    EXPECT_EQ(records[0].subsystem, "com.quillora.app");
    EXPECT_NE(records[0].message.find("doubleTapInterval"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find("disk is full"), std::string::npos) << records[0].message;
}

// The threads are joined when the inner block destroys the jthreads, so every slot is filled
// before the set is built. Four equal pointers collapse to a set of size one; a second instance
// would make it two or more.
TEST(SettingsManagerTests, SharedInstanceIsCreatedOnceUnderConcurrentFirstUse) {
    ScratchFolder scratch;
    std::vector<SettingsManager*> seen(4);
    {
        std::vector<std::jthread> threads;
        // The index is captured by value because the loop goes on changing it while threads run.
        // Each thread writes its own element, so the vector needs no lock.
        for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &SettingsManager::shared(); });
    }
    EXPECT_EQ(std::set<SettingsManager*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0]->database()->dbQueue().path(), scratch / "data/Quillora/quillora.sqlite");
}

// Root writes into read-only folders: the read-only cases open the database as "nobody".
bool dropPrivileges() {
    // Without root the file permissions already apply, so there is nothing to give up.
    if (geteuid() != 0) return true;
    // The order matters: groups and group id have to be changed while the process is still root,
    // because after setuid it no longer has the right to do so.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// Whether a child process can drop its privileges here (a container may forbid it).
bool canDropPrivileges() {
    // The attempt is made in a child because the test process could not become root again. The
    // child leaves through _exit, which skips the exit handlers and buffered output it inherited
    // from the parent.
    pid_t child = fork();
    if (child == 0) _exit(dropPrivileges() ? 0 : 1);
    int status = 0;
    // A failed fork gives -1 and counts as "cannot", as does a child ended by a signal.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child that gave up root: the startup error's kind as the exit status (1 for an
// unwritable folder), its text on standard error.
void openWithoutPrivileges() {
    // Aborting ends the child by a signal, which no expected exit code can match, so a failed drop
    // is not mistaken for a startup error.
    if (!dropPrivileges()) std::abort();
    try {
        SettingsManager settings;
    } catch (const StartupError& error) {
        std::fputs(error.standardErrorText().c_str(), stderr);
        // The text is already out, as stderr is unbuffered, so _Exit can skip the destructors and
        // exit handlers. Status 2 stands for another kind of startup error, and 0 below for a
        // database that opened; both fail the expectation of 1.
        std::_Exit(error.kind() == StartupError::Kind::folderUnwritable ? 1 : 2);
    }
    std::_Exit(0);
}

// A database that cannot be opened stops the start with an error that says which kind of
// fault it is, and the damaged file stays as it was.
TEST(SettingsManagerTests, DatabaseThatCannotBeOpenedIsAStartupError) {
    struct Case {
        const char* name;
        const char* relative;
        std::string contents;
        StartupError::Kind kind;
        const char* messagePattern;
        const char* location;
    };
    // The first file lacks the header an SQLite file begins with. In the second case an ordinary
    // file occupies the folder's path, which stops even root, so neither case needs dropped
    // privileges.
    const Case cases[] = {
        {"not a database", "data/Quillora/quillora.sqlite", std::string(1024, '#'),
         StartupError::Kind::databaseUnreadable, "^Failed to initialize database: file is not a database",
         "data/Quillora/quillora.sqlite"},
        {"a file where the folder belongs", "data/Quillora", "a file where the folder belongs",
         StartupError::Kind::folderUnwritable, "^Failed to initialize database: .*Quillora", "data/Quillora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto written = scratch.write(c.relative, c.contents);
        try {
            SettingsManager settings;
            ADD_FAILURE() << "opened";
        } catch (const StartupError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_TRUE(std::regex_search(error.what(), std::regex(c.messagePattern))) << error.what();
            EXPECT_EQ(error.location(), scratch / c.location);
        }
        EXPECT_EQ(testsupport::readFile(written), c.contents);
    }
}

// An SQLite file of another program in the database's place (or one whose tables were
// remade by hand) cannot take the schema: that is the file's fault, named as such and left
// as it is, not a folder the user should make writable.
TEST(SettingsManagerTests, ADatabaseWhoseTablesAreNotOursIsNamedAsSuchAndKept) {
    struct Case {
        const char* name;
        const char* schema;
    };
    // The last case fails on writing rather than reading: a record that gives no owner violates
    // NOT NULL.
    const Case cases[] = {
        {"a table of another shape under one of our names", "CREATE TABLE dictionary (word TEXT)"},
        {"a view under one of our names", "CREATE VIEW usage_stats AS SELECT 1 AS total"},
        {"migration records that are not text", "CREATE TABLE db_migrations (identifier); INSERT INTO db_migrations VALUES (1)"},
        {"a migration table that refuses our records", "CREATE TABLE db_migrations (identifier TEXT, owner TEXT NOT NULL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto file = scratch / "data/Quillora/quillora.sqlite";
        std::filesystem::create_directories(file.parent_path());
        std::string schemaBefore;
        {
            RawSqlite other(file);
            other.exec(c.schema);
            // The definitions of all tables and views joined into one text. Comparing it
            // afterwards shows that a start which failed partway left none of its own tables
            // behind.
            schemaBefore = other.scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
        }
        try {
            SettingsManager settings;
            ADD_FAILURE() << "opened";
        } catch (const StartupError& error) {
            EXPECT_EQ(error.kind(), StartupError::Kind::databaseUnreadable) << error.what();
            EXPECT_EQ(error.location(), file);
            EXPECT_TRUE(std::regex_search(error.what(), std::regex("^Failed to initialize database: "))) << error.what();
        }
        RawSqlite other(file);
        EXPECT_EQ(other.scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schemaBefore)
            << "the file is left as it was";
    }
}

// Another program (another Quillora, a database browser) that holds the database locked for
// longer than the start waits is named as such, not as a folder to be made writable.
TEST(SettingsManagerTests, ADatabaseHeldLockedByAnotherProgramIsAStartupErrorOfItsOwn) {
    ScratchFolder scratch;
    const auto file = scratch / "data/Quillora/quillora.sqlite";
    std::filesystem::create_directories(file.parent_path());
    testsupport::RawSqlite other(file);
    other.exec("CREATE TABLE kept (x)");
    // The lock is held by this same thread until the COMMIT below, so it cannot be released while
    // the constructor waits, and the start has to give up.
    other.exec("BEGIN EXCLUSIVE");
    try {
        SettingsManager settings;
        ADD_FAILURE() << "opened";
    } catch (const StartupError& error) {
        EXPECT_EQ(error.kind(), StartupError::Kind::databaseInUse) << error.what();
        EXPECT_EQ(error.location(), file);
    }
    other.exec("COMMIT");
    // The one entry is the table made above; any more would mean the failed start had added its
    // schema.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM sqlite_master"), "1") << "the held database is left as it is";
}

// EXPECT_EXIT runs its statement in a child process, so the test itself keeps its privileges and
// can restore the folder modes afterwards.
TEST(SettingsManagerDeathTests, FoldersThatCannotBeWrittenAreAStartupError) {
    if (!canDropPrivileges()) GTEST_SKIP() << "read-only folders cannot be shown to a process that may not drop root";
    {
        // A read-only Application Support folder: the database folder cannot be made.
        ScratchFolder scratch;
        // The unprivileged user must be able to enter the scratch folder; otherwise the start
        // would fail here and not at the read-only folder under test.
        std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(scratch / "data", std::filesystem::perms(0555));
        EXPECT_EXIT(openWithoutPrivileges(), testing::ExitedWithCode(1),
                    "Fatal error: Failed to initialize database: .*Permission denied");
        // A user other than root cannot delete entries from a folder without write permission, so
        // the mode is put back before the scratch folder goes out of scope.
        std::filesystem::permissions(scratch / "data", std::filesystem::perms(0755));
    }
    {
        // A read-only database folder without a file: the file cannot be made.
        ScratchFolder scratch;
        // The folder exists this time, so creating it cannot fail and the fault appears when
        // SQLite opens the file. Its message replaces the system's "Permission denied", but the
        // exit status must still name an unwritable folder.
        std::filesystem::create_directories(scratch / "data/Quillora");
        std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(scratch / "data", std::filesystem::perms(0755));
        std::filesystem::permissions(scratch / "data/Quillora", std::filesystem::perms(0555));
        EXPECT_EXIT(openWithoutPrivileges(), testing::ExitedWithCode(1),
                    "Fatal error: Failed to initialize database: unable to open database file");
        std::filesystem::permissions(scratch / "data/Quillora", std::filesystem::perms(0755));
    }
}

}  // namespace
}  // namespace quillora
