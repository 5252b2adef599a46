/*
 * Accesses SQLite through short-lived connections. DbConnection opens the file, and exec prepares
 * each statement through Statement, binds values by their variant type, steps through every row
 * and converts the columns with columnValue. dbstart reads rows. dbspeichern and dbloeschen go
 * through runChange, which wraps one statement in its own transaction. If exec throws, commit is
 * skipped and the connection's destructor rolls the transaction back. quoteLogValue and
 * formatLogParams render bound values for db_error.log.
 */
#include "dbzugriff.h"

#include "app_paths.h"
#include "logfile.h"
#include "trace.h"

#include <QFile>

#include <sqlite3.h>

namespace {
constexpr int kBusyTimeoutMs = 5000;

// A prepared statement that is always finalised.
class Statement {
public:
    // Only the first statement in the text is compiled, because the tail pointer is not used. When
    // the constructor throws, no destructor runs.
    Statement(sqlite3* db, const QString& sql) {
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &m_stmt, nullptr) !=
            SQLITE_OK)
            throw DbError(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Maps each column's storage class to a variant; SQL NULL becomes an invalid QVariant.
QVariant columnValue(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, col));
    case SQLITE_TEXT:
        // Using the byte count keeps text that contains NUL characters whole.
        return QVariant(
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                              sqlite3_column_bytes(stmt, col)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, col)),
                                   sqlite3_column_bytes(stmt, col)));
    default:
        return QVariant();
    }
}

// Every parameter from the string-list API is bound as text.
QVariantList toVariants(const QStringList& params) {
    QVariantList out;
    out.reserve(params.size());
    for (const QString& p : params)
        out.append(p);
    return out;
}

void appendDbErrorLog(const QString& error, const QString& sql, const QStringList& params) {
    appendLogRecord(QStringLiteral("db_error.log"),
                    QStringLiteral("SQL-Fehler: %1\nSQL: %2\nParams: %3\n\n")
                        .arg(error, sql, formatLogParams(params)));
}

// Runs one changing statement in its own transaction; throws DbError.
qint64 runChange(const QString& sql, const QStringList& params) {
    DbConnection conn(app_paths::get_db_path());
    conn.begin();
    conn.exec(sql, toVariants(params));
    // The row id is read only when the statement text starts with INSERT, ignoring case and
    // leading whitespace. For example "  insert …" returns the new id and "UPDATE …" returns 0. It
    // must be read before commit, while the same connection is open.
    const qint64 id = sql.trimmed().startsWith(QLatin1String("INSERT"), Qt::CaseInsensitive)
                          ? conn.lastInsertRowId()
                          : 0;
    conn.commit();
    return id;
}
} // namespace

DbConnection::DbConnection(const QString& path, DbAccess access) {
#ifdef _WIN32
    const QByteArray p = path.toUtf8(); // SQLite takes UTF-8 names there, not the ANSI page
#else
    const QByteArray p = QFile::encodeName(path);
#endif
    // Read-only mode omits SQLITE_OPEN_CREATE, so a missing file makes opening fail.
    const int flags = access == DbAccess::ReadOnly ? SQLITE_OPEN_READONLY
                                                   : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(p.constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and that handle must be closed.
        // Without a handle, the message comes from the result code instead.
        const QString msg =
            m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DbError(msg);
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // A constructor that throws gets no destructor call, so the handle is closed here before the
    // exception is passed on.
    try {
        exec(QStringLiteral("PRAGMA foreign_keys = ON;"));
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

DbConnection::~DbConnection() {
    if (!m_db)
        return;
    // Autocommit being off means a BEGIN is still open, for example after exec threw between begin
    // and commit. It is rolled back before closing.
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
}

void DbConnection::fail() const {
    throw DbError(QString::fromUtf8(sqlite3_errmsg(m_db)));
}

QList<DbRow> DbConnection::exec(const QString& sql, const QVariantList& params) {
    Statement st(m_db, sql);
    sqlite3_stmt* s = st.get();
    const int expected = sqlite3_bind_parameter_count(s);
    // The value count must match the placeholder count exactly: a statement with two "?" and three
    // values throws before anything is bound.
    if (expected != params.size())
        throw DbError(QStringLiteral("Falsche Anzahl gebundener Werte: die Anweisung braucht %1, "
                                     "übergeben wurden %2.")
                          .arg(expected)
                          .arg(params.size()));
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& v = params.at(i);
        int rc;
        if (v.isNull()) {
            // SQLite numbers its placeholders from 1.
            rc = sqlite3_bind_null(s, i + 1);
        } else if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong ||
                   v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::ULongLong) {
            rc = sqlite3_bind_int64(s, i + 1, v.toLongLong());
        } else if (v.typeId() == QMetaType::Double) {
            rc = sqlite3_bind_double(s, i + 1, v.toDouble());
        } else {
            const QByteArray text = v.toString().toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, because `text` is destroyed at the end
            // of this iteration.
            rc = sqlite3_bind_text(s, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            fail();
    }
    QList<DbRow> rows;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            break;
        // Any result other than a row or done, including busy after the 5 s wait, throws with
        // SQLite's message.
        if (rc != SQLITE_ROW)
            fail();
        const int n = sqlite3_column_count(s);
        DbRow row;
        row.reserve(n);
        for (int c = 0; c < n; ++c)
            row.append(columnValue(s, c));
        rows.append(row);
    }
    return rows;
}

void DbConnection::begin() {
    exec(QStringLiteral("BEGIN"));
}

void DbConnection::commit() {
    exec(QStringLiteral("COMMIT"));
}

qint64 DbConnection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db);
}

QList<DbRow> dbstart(const QString& sql) {
    DbConnection conn(app_paths::get_db_path());
    return conn.exec(sql);
}

// Errors are caught here, so callers see only the return value and the optional text.
qint64 dbspeichern(const QString& sql, const QStringList& params, QString* error) {
    try {
        const qint64 id = runChange(sql, params);
        trace(QStringLiteral("Daten erfolgreich gespeichert!"));
        return id;
    } catch (const DbError& e) {
        trace(QStringLiteral("Fehler beim Speichern: ") + e.message());
        appendDbErrorLog(e.message(), sql, params);
        if (error)
            *error = e.message();
        return -1;
    }
}

// Unlike dbspeichern, a failure here is traced but not written to db_error.log.
bool dbloeschen(const QString& sql, const QStringList& params, QString* error) {
    try {
        runChange(sql, params);
        trace(QStringLiteral("Daten erfolgreich gelöscht!"));
        return true;
    } catch (const DbError& e) {
        trace(QStringLiteral("Fehler beim Löschen: ") + e.message());
        if (error)
            *error = e.message();
        return false;
    }
}

void db_announce_path() {
    trace(QStringLiteral("DB-Pfad ") + app_paths::get_db_path());
}

QString quoteLogValue(const QString& value) {
    // Double quotes are used only when the value contains ' and no ", so it's becomes "it's".
    // Otherwise single quotes are used and any ' inside is escaped.
    const bool useDouble = value.contains(QLatin1Char('\'')) && !value.contains(QLatin1Char('"'));
    const QChar quote = useDouble ? QLatin1Char('"') : QLatin1Char('\'');
    QString out;
    out.reserve(value.size() + 2);
    out += quote;
    // Backslashes, the chosen quote and common control characters are escaped. Other control
    // characters become two-digit hex, so U+0001 gives \x01.
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == quote)
            out += QLatin1Char('\\') + quote;
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += quote;
    return out;
}

QString formatLogParams(const QStringList& params) {
    QStringList quoted;
    quoted.reserve(params.size());
    for (const QString& p : params)
        quoted.append(quoteLogValue(p));
    // An empty list gives "()".
    return QLatin1Char('(') + quoted.join(QStringLiteral(", ")) + QLatin1Char(')');
}
