// Rows of the dictionary, snippet and usage tables as another program (or a hand edit of the
// file) may have left them: the input gives the texts and the creation time as stored text,
// then the stores read them back. A row whose time is a date reads back with every text
// exactly as stored (NUL bytes, any bytes, any length); one whose time is not gives the
// pipeline no entries and the settings pane an error, never a crash or a changed text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/Database/DatabaseDate.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/Record.hpp"
#include "Quillora/Models/UsageStat.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"
#include "Quillora/Storage/SnippetStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    (void)fuzzsupport::scratch();  // the database lives in the scratch's XDG_DATA_HOME
    static const auto database = std::make_shared<quillora::AppDatabase>();
    const auto parts = fuzzsupport::splitParts(data, size, 3);
    const std::string& spoken = parts[0];
    const std::string& written = parts[1];
    const std::string& stamp = parts[2];

    // The text as a time, and a time as the text the application writes, agree.
    const auto date = db::DatabaseDate::parse(stamp);
    if (date) {
        const auto formatted = db::DatabaseDate::format(*date);
        fuzzsupport::require(formatted.size() == 23, "a date was written in another form");
        fuzzsupport::require(db::DatabaseDate::parse(formatted) == floor<milliseconds>(*date),
                             "a date written by the application reads back as another time");
    }

    database->dbQueue().write([&](db::Database& db) {
        db.execute("DELETE FROM dictionary");
        db.execute("DELETE FROM snippets");
        db.execute("DELETE FROM usage_stats");
        db.execute("INSERT INTO dictionary (spokenForm, writtenForm, createdAt) VALUES (?, ?, ?)",
                   {spoken, written, stamp});
        db.execute("INSERT INTO snippets (triggerPhrase, expansionText, createdAt) VALUES (?, ?, ?)",
                   {spoken, written, stamp});
        db.execute("INSERT INTO usage_stats (date, appBundleId, language) VALUES (?, ?, ?)", {stamp, spoken, written});
    });

    const quillora::DictionaryStore dictionary(database);
    const quillora::SnippetStore snippets(database);
    const auto entries = dictionary.allEntries();
    const auto expansions = snippets.allSnippets();
    bool paneFailed = false;
    try {
        (void)dictionary.fetchAll();
    } catch (const db::DatabaseError&) {
        paneFailed = true;
    }
    bool usageFailed = false;
    try {
        const auto rows = database->dbQueue().read([](db::Database& db) { return db::fetchAll<quillora::UsageStat>(db); });
        fuzzsupport::require(rows.size() == 1 && date && rows[0].date == *date && rows[0].appBundleId == spoken &&
                                 rows[0].language == written,
                             "a usage row read back changed");
    } catch (const db::DatabaseError&) {
        usageFailed = true;
    }

    if (date) {
        fuzzsupport::require(entries.size() == 1 && entries[0].spokenForm == spoken && entries[0].writtenForm == written,
                             "a dictionary entry read back changed");
        fuzzsupport::require(expansions.size() == 1 && expansions[0].trigger == spoken &&
                                 expansions[0].expansion == written,
                             "a snippet read back changed");
        fuzzsupport::require(!paneFailed && !usageFailed, "a row with a readable time failed to read");
    } else {
        fuzzsupport::require(entries.empty() && expansions.empty(), "a row with an unreadable time was half read");
        fuzzsupport::require(paneFailed && usageFailed, "an unreadable time was not reported to the pane");
    }
    return 0;
}
