/*
 * Writes one dictation's record to named columns and rebuilds it from a row, the two methods
 * mirroring each other column for column.
 */
#include "Quillora/Models/UsageStat.hpp"

#include "Platform/Database/Record.hpp"

namespace quillora {

void UsageStat::encode(db::PersistenceContainer& container) const {
    container.set("id", id);
    container.set("date", date);
    container.set("appBundleId", appBundleId);
    container.set("wordsDictated", wordsDictated);
    container.set("dictationSeconds", dictationSeconds);
    container.set("modelUsed", modelUsed);
    container.set("language", language);
}

UsageStat UsageStat::decode(const db::Row& row) {
    UsageStat stat;
    stat.id = row.get<std::optional<std::int64_t>>("id");
    stat.date = row.get<std::chrono::system_clock::time_point>("date");
    // The application, model and language are read as optionals, so an absent value stays distinct
    // from an empty string; date, word count and duration are read as plain values.
    stat.appBundleId = row.get<std::optional<std::string>>("appBundleId");
    stat.wordsDictated = row.get<std::int64_t>("wordsDictated");
    stat.dictationSeconds = row.get<double>("dictationSeconds");
    stat.modelUsed = row.get<std::optional<std::string>>("modelUsed");
    stat.language = row.get<std::optional<std::string>>("language");
    return stat;
}

}  // namespace quillora
