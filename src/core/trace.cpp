/*
 * Sends diagnostic lines to an installed handler or, without one, as UTF-8 lines flushed to
 * standard output; one mutex guards both and the handler swap.
 */
#include "trace.h"

#include <QMutex>

#include <cstdio>

namespace {
QMutex traceMutex;
TraceHandler traceHandler;
} // namespace

void trace(const QString& line) {
    QMutexLocker lock(&traceMutex);
    if (traceHandler) {
        // The mutex is held here, so a handler must not call trace or setTraceHandler.
        traceHandler(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

TraceHandler setTraceHandler(TraceHandler handler) {
    QMutexLocker lock(&traceMutex);
    TraceHandler previous = std::move(traceHandler);
    traceHandler = std::move(handler);
    return previous;
}
