#pragma once

// The backup sets as a run without the window needs them: one set found by its id or its
// exact name, with its source folders in the order the main window lists them, and an
// overview of all sets with their last run.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct BackupSet {
    qint64 id = 0;
    QString name;
    QString type; // "Voll" or "Zuwachs"
    QString target;
    QStringList sources;
};

// The set with this id or exact name: a whole number is taken as an id first, then as a
// name; anything else as the exact name. No set, or several of that name, give nothing and the reason. Database
// errors are thrown (DbError).
std::optional<BackupSet> findSet(const QString& idOrName, QString* error);

struct SetOverview {
    qint64 id = 0;
    QString type;
    QString name;
    QString target;
    QString lastStart; // "" when the set never ran
    QString lastRemark;
};

// All sets, ordered by name as the window lists them.
QList<SetOverview> setOverview();
