/*
 * Runs SQL statements on an SQLite connection and turns their results into Row and Value objects.
 * The public calls that run SQL all end in run(), which has prepare() compile the text and bind
 * the arguments, then steps the statement and reads columns through columnValue(). Failures leave
 * as DatabaseError with the SQL text but not the arguments. The connection handle is borrowed:
 * Database neither opens nor closes it.
 */
#include "Platform/Database/Database.hpp"

#include <sqlite3.h>

#include <memory>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/TableDefinition.hpp"

namespace db {
namespace {

// Finalizes the statement on every way out of prepare() and run(), exceptions included.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Takes code and message from the connection, which holds only its most recent error, so it must
// be called before any other SQLite call on that handle.
[[noreturn]] void throwLastError(sqlite3* handle, std::string_view sql) {
    throw DatabaseError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle), std::string(sql));
}

bool isBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

StatementHandle prepare(sqlite3* handle, std::string_view sql, const Arguments& arguments) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a NUL. On failure SQLite leaves
    // raw null, so throwing before the handle takes ownership leaks nothing.
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        throwLastError(handle, sql);
    StatementHandle statement(raw);
    // Empty text or a lone comment compiles without error to a null statement.
    if (!statement) throw DatabaseError(DatabaseError::misuse, "no statement in SQL text", std::string(sql));

    // Exactly one statement per call: a second one hidden after the first never runs.
    std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    if (!isBlank(rest)) {
        // Compiling the rest tells a harmless tail from a second statement. "SELECT 1; -- note"
        // yields null and passes; "SELECT 1; SELECT 2" yields a statement and is refused, as is a
        // tail that does not compile.
        sqlite3_stmt* next = nullptr;
        int code = sqlite3_prepare_v2(handle, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
        sqlite3_finalize(next);
        if (code != SQLITE_OK || next != nullptr)
            throw DatabaseError(DatabaseError::misuse, "more than one statement in SQL text", std::string(sql));
    }

    // Checked before binding because SQLite treats an unbound placeholder as NULL, so a missing
    // argument would otherwise go unnoticed.
    int expected = sqlite3_bind_parameter_count(statement.get());
    if (static_cast<size_t>(expected) != arguments.size()) {
        throw DatabaseError(DatabaseError::misuse,
                            "wrong number of statement arguments: expected " + std::to_string(expected) +
                                ", got " + std::to_string(arguments.size()),
                            std::string(sql));
    }
    for (int i = 0; i < expected; ++i) {
        const auto& storage = arguments[static_cast<size_t>(i)].storage();
        // SQLite numbers placeholders from 1, the arguments count from 0.
        int index = i + 1;
        int code = SQLITE_OK;
        if (auto integer = std::get_if<std::int64_t>(&storage)) {
            code = sqlite3_bind_int64(statement.get(), index, *integer);
        } else if (auto real = std::get_if<double>(&storage)) {
            code = sqlite3_bind_double(statement.get(), index, *real);
        } else if (auto text = std::get_if<std::string>(&storage)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on
            // how long the arguments live. The explicit length keeps NUL characters inside the
            // text.
            code = sqlite3_bind_text64(statement.get(), index, text->data(), text->size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        } else if (auto bytes = std::get_if<Blob>(&storage)) {
            // An empty blob is still a blob, not NULL.
            code = bytes->empty() ? sqlite3_bind_zeroblob(statement.get(), index, 0)
                                  : sqlite3_bind_blob64(statement.get(), index, bytes->data(), bytes->size(),
                                                        SQLITE_TRANSIENT);
        } else {
            code = sqlite3_bind_null(statement.get(), index);
        }
        if (code != SQLITE_OK) throwLastError(handle, sql);
    }
    return statement;
}

// Chooses by the type of the stored value, not the declared column type, so one column can give
// different kinds of Value from row to row. NULL falls to the default case.
Value columnValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT: return Value(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            // The byte count is asked for after the text, so it describes the UTF-8 form just
            // fetched, and the string is copied before the next step invalidates the pointer.
            return Value(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, column))));
        }
        case SQLITE_BLOB: {
            auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
            // SQLite returns a null pointer for a blob of length zero; it becomes an empty Blob,
            // not NULL.
            return Value(bytes ? Blob(bytes, bytes + size) : Blob());
        }
        default: return Value();
    }
}

// Runs the statement to completion; rows are collected only when `rows` is given, and at
// most `limit` of them (0: all).
void run(sqlite3* handle, std::string_view sql, const Arguments& arguments, std::vector<Row>* rows,
         size_t limit = 0) {
    StatementHandle statement = prepare(handle, sql, arguments);
    // One list of column names is built per statement and passed to each row through the shared
    // pointer.
    std::shared_ptr<const std::vector<std::string>> names;
    if (rows) {
        auto list = std::make_shared<std::vector<std::string>>();
        int count = sqlite3_column_count(statement.get());
        for (int i = 0; i < count; ++i) list->emplace_back(sqlite3_column_name(statement.get(), i));
        names = std::move(list);
    }
    for (;;) {
        int code = sqlite3_step(statement.get());
        if (code == SQLITE_DONE) return;
        if (code != SQLITE_ROW) throwLastError(handle, sql);
        // Without a collector the rows are still stepped through, so the statement runs to its
        // end.
        if (!rows) continue;
        std::vector<Value> values;
        values.reserve(names->size());
        for (int i = 0; i < static_cast<int>(names->size()); ++i) values.push_back(columnValue(statement.get(), i));
        rows->emplace_back(names, std::move(values));
        // Leaves the statement unfinished; its handle finalizes it on return.
        if (limit != 0 && rows->size() >= limit) return;
    }
}

}  // namespace

void Database::execute(std::string_view sql, const Arguments& arguments) { run(handle_, sql, arguments, nullptr); }

std::vector<Row> Database::fetchAll(std::string_view sql, const Arguments& arguments) {
    std::vector<Row> rows;
    run(handle_, sql, arguments, &rows);
    return rows;
}

// The limit of 1 stops stepping after the first row, so a query with many matches does not read
// them all.
std::optional<Row> Database::fetchOne(std::string_view sql, const Arguments& arguments) {
    std::vector<Row> rows;
    run(handle_, sql, arguments, &rows, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t Database::lastInsertedRowID() const { return sqlite3_last_insert_rowid(handle_); }

// A SELECT in between does not reset this count.
int Database::changesCount() const { return sqlite3_changes(handle_); }

bool Database::tableExists(std::string_view table) {
    // The name is compared as text, case included: a table created as "users" is not found as
    // "Users", although SQL statements treat the two as the same. Views do not count.
    return fetchOne("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

std::vector<std::string> Database::columnNames(std::string_view table) {
    std::vector<std::string> names;
    for (const auto& row : fetchAll("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))
        names.push_back(row.get<std::string>("name"));
    return names;
}

// The callback fills the definition before any SQL runs, so an exception from it creates nothing.
void Database::create(std::string_view table, const std::function<void(TableDefinition&)>& define) {
    TableDefinition definition{std::string(table)};
    define(definition);
    execute(definition.sql());
}

}  // namespace db
