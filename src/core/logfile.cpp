/*
 * Appends one timestamped UTF-8 record to a named log in the per-user log folder. Open, write and
 * flush failures become exceptions that are caught at once and traced.
 */
#include "logfile.h"

#include "app_paths.h"
#include "timefmt.h"
#include "trace.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

void appendLogRecord(const QString& fileName, const QString& text) {
    try {
        QFile log(QDir(app_paths::get_log_dir()).filePath(fileName));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            throw std::runtime_error(log.errorString().toStdString());
        const QByteArray bytes =
            (QLatin1Char('[') + formatStamp(localNow()) + QStringLiteral("] ") + text).toUtf8();
        // A short write counts as failure, and so does a failed flush.
        if (log.write(bytes) != bytes.size() || !log.flush())
            throw std::runtime_error(log.errorString().toStdString());
    } catch (const std::exception& e) {
        trace(QStringLiteral("Fehler beim Schreiben ins Log: ") + QString::fromUtf8(e.what()));
    }
}
