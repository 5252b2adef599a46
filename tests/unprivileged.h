#pragma once

// Root reads and writes everything, so behaviour that depends on permissions is proved in a
// child process that has given up root (the user `nobody`), inside a folder it may write.

#include <QString>

#include <functional>

namespace unprivileged {

// Whether the suite can run a body as an ordinary user: it is one already, or it is root
// and the user `nobody` exists. `why` says what is missing otherwise.
bool available(QString* why);

// Hands `folder` (and everything below it) to the user the body will run as.
bool handOver(const QString& folder);

// Runs `body` in a forked child as that user and returns what it returned: an empty text
// when it passed, else what failed. The child runs without the event loop; it may use the
// engine's functions and a worker thread it waits for, nothing of the windows.
QString run(const std::function<QString()>& body);

} // namespace unprivileged

// In a test function: skips when no ordinary user is at hand, else runs the body as one
// and fails with its message.
#define RUN_UNPRIVILEGED(body)                                                                     \
    do {                                                                                           \
        QString why_;                                                                              \
        if (!unprivileged::available(&why_))                                                       \
            QSKIP(qPrintable(why_));                                                               \
        const QString failed_ = unprivileged::run(body);                                          \
        QVERIFY2(failed_.isEmpty(), qPrintable(failed_));                                          \
    } while (false)
