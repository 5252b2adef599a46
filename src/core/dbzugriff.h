#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <stdexcept>

struct sqlite3;

// An error reported by the database; the text is SQLite's own message.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

using DbRow = QVariantList; // column values: qint64, double, QString, QByteArray or null

// How a connection opens the file: for reading and writing (creating a missing file, as
// the program's own connections do), or only for reading (a missing file is an error).
enum class DbAccess { ReadWrite, ReadOnly };

// One short-lived connection: opened with a 5 s busy wait and foreign keys on, closed
// (rolling back anything uncommitted) when it goes out of scope, also on an exception.
class DbConnection {
public:
    explicit DbConnection(const QString& path, DbAccess access = DbAccess::ReadWrite);
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Runs one statement with the values bound to its placeholders in order and
    // returns all result rows. Throws DbError.
    QList<DbRow> exec(const QString& sql, const QVariantList& params = {});
    void begin();
    void commit();
    qint64 lastInsertRowId() const;

private:
    [[noreturn]] void fail() const;
    sqlite3* m_db = nullptr;
};

// Runs a query without parameters; every error reaches the caller as DbError
// (or as the file-system error of a per-user folder that cannot be created).
QList<DbRow> dbstart(const QString& sql);

// Runs one insert or update and commits. Database errors are traced, logged to
// "db_error.log" and absorbed; a caller that wants to tell the user passes `error`, which
// receives the database's text of a failure. Returns the new row's id after an insert,
// 0 after another statement, -1 after a failure.
qint64 dbspeichern(const QString& sql, const QStringList& params = {}, QString* error = nullptr);

// Runs one delete and commits. Database errors are traced and absorbed; `error` as above.
// Returns whether the delete went through.
bool dbloeschen(const QString& sql, const QStringList& params = {}, QString* error = nullptr);

// Writes the start-up trace line "DB-Pfad <path>".
void db_announce_path();

// A value as the error log writes it: quoted like a Python string literal.
QString quoteLogValue(const QString& value);
// The bound values as the error log writes them: "('a', 'b')".
QString formatLogParams(const QStringList& params);
