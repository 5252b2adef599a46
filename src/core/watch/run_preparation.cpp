/*
 * Decides whether an incremental run asks the companion to flush before collecting, supplies the
 * status texts for that step, and wraps the non-blocking flush request in CompanionFlush. Its done
 * signal comes from the request's answer on Linux, or, elsewhere, from a queued call that reports
 * false.
 */
#include "run_preparation.h"

#include "count_words.h"

#ifdef __linux__
#include "companion_socket.h"
#include "watch_paths.h"
#endif

namespace watch {

bool changeMarkingAvailable(std::string_view system) {
    return system == "Linux";
}

bool askCompanionBeforeRun(std::string_view system, BackupMode mode) {
    return changeMarkingAvailable(system) && mode == BackupMode::Zuwachs;
}

QString askingCompanionStatus() {
    return QStringLiteral("Die Änderungsüberwachung markiert noch ausstehende Änderungen...");
}

// The count is used twice: as the number shown, and to choose the singular or plural noun.
QString catchUpStatus(std::uint64_t files) {
    return QStringLiteral("Die Änderungsüberwachung ist aus (einschalten: Hilfe › "
                          "„Änderungsüberwachung…“) – Änderungen werden gesucht: %1 %2 "
                          "geprüft")
        .arg(files)
        .arg(forCount(std::int64_t(files), QStringLiteral("Datei"), QStringLiteral("Dateien")));
}

CompanionFlush::CompanionFlush(QObject* parent) : QObject(parent) {}

void CompanionFlush::start(int timeoutMs) {
#ifdef __linux__
    auto* request = new CompanionRequest(this);
    connect(request, &CompanionRequest::answered, this,
            [this, request](bool ok, const QJsonObject& reply) {
                request->deleteLater();
                emit done(ok && reply.value(QStringLiteral("flushed")).toBool());
            });
    QString path;
    // An exception from socketPath is swallowed, and the request is started with an empty path,
    // leaving it to the request to answer.
    try {
        path = socketPath();
    } catch (const std::exception&) {
    }
    request->start({{QStringLiteral("request"), QStringLiteral("flush")}}, timeoutMs, path);
#else
    (void)timeoutMs;
    // Queued, so that done reaches slots connected after start returns.
    QMetaObject::invokeMethod(
        this, [this] { emit done(false); }, Qt::QueuedConnection);
#endif
}

} // namespace watch
