/*
 * Reads backup sets from the database. findSet resolves an id or an exact name to one set with its
 * source paths, and setOverview lists every set with its most recent protocol entry. Each query
 * opens its own connection through query().
 */
#include "set_catalog.h"

#include "app_paths.h"
#include "dbzugriff.h"

namespace {

// Ends in a space so that a WHERE clause can follow directly; the column order is the one
// setFromRow reads by index.
const char kSetColumns[] = "SELECT b_id, b_bez, b_backuptyp, b_zielpfad FROM tblBackups ";

BackupSet setFromRow(const DbRow& row) {
    BackupSet set;
    set.id = row.value(0).toLongLong();
    set.name = row.value(1).toString();
    set.type = row.value(2).toString();
    set.target = row.value(3).toString();
    return set;
}

// One connection per call, on the database path; a failure propagates to the caller.
QList<DbRow> query(const QString& sql, const QVariantList& params) {
    DbConnection conn(app_paths::get_db_path());
    return conn.exec(sql, params);
}

} // namespace

std::optional<BackupSet> findSet(const QString& idOrName, QString* error) {
    QList<DbRow> rows;
    bool isNumber = false;
    // Only the number test uses the trimmed text; the name lookup uses idOrName as given. E.g.
    // "42" is tried as id 42 first, then as a set named "42".
    const qint64 id = idOrName.trimmed().toLongLong(&isNumber);
    if (isNumber)
        rows = query(QString::fromLatin1(kSetColumns) + QStringLiteral("WHERE b_id = ?"), {id});
    if (rows.isEmpty())
        rows = query(QString::fromLatin1(kSetColumns) +
                         QStringLiteral("WHERE b_bez = ? ORDER BY b_id"),
                     {idOrName});
    if (rows.isEmpty()) {
        if (error)
            *error =
                QStringLiteral("Keine Sicherung mit der Si-id oder dem Namen „%1“.").arg(idOrName);
        return std::nullopt;
    }
    // Several sets of the same name give no set; their ids are listed so the caller can name one.
    if (rows.size() > 1) {
        QStringList ids;
        for (const DbRow& row : rows)
            ids << row.value(0).toString();
        if (error)
            *error = QStringLiteral("Mehrere Sicherungen heißen „%1“ (Si-id %2): bitte die Si-id "
                                    "angeben.")
                         .arg(idOrName, ids.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    BackupSet set = setFromRow(rows.constFirst());
    // The sources come ordered by path text; a NULL path becomes an empty entry rather than being
    // dropped.
    for (const DbRow& row :
         query(QStringLiteral("SELECT p_pfad FROM tblPfade WHERE p_b_id = ? ORDER BY p_pfad"),
               {set.id}))
        set.sources << (row.value(0).isNull() ? QString() : row.value(0).toString());
    return set;
}

// For each set the subquery picks the protocol row with the latest p_zeitstart, and of equal times
// the highest p_id. The LEFT JOIN keeps sets that never ran, whose start and remark then read as
// empty texts.
QList<SetOverview> setOverview() {
    // The last run is the one that started last; its remark says how it went.
    const QList<DbRow> rows =
        query(QStringLiteral("SELECT b_id, b_backuptyp, b_bez, b_zielpfad, p.p_zeitstart, p.p_bem "
                             "FROM tblBackups LEFT JOIN tblProtokoll p ON p.p_id = "
                             "(SELECT p_id FROM tblProtokoll WHERE p_b_id = b_id "
                             "ORDER BY p_zeitstart DESC, p_id DESC LIMIT 1) ORDER BY b_bez"),
              {});
    QList<SetOverview> sets;
    for (const DbRow& row : rows)
        sets.append({row.value(0).toLongLong(), row.value(1).toString(), row.value(2).toString(),
                     row.value(3).toString(), row.value(4).toString(), row.value(5).toString()});
    return sets;
}
