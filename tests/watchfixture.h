#pragma once

// Fixtures of the change marking suites.

#include "companion_socket.h"
#include "watch_paths.h"

#include <QJsonObject>
#include <QString>

// A companion that answers every flush at once, standing in for one that has marked
// everything: a run then selects by exactly the markers the test set.
class AnsweringCompanion {
public:
    AnsweringCompanion()
        : m_server([this](const QJsonObject& request, watch::Reply reply) {
              if (request.value(QStringLiteral("request")).toString() == QLatin1String("flush"))
                  ++flushes;
              reply({{QStringLiteral("flushed"), true}});
          }) {
        QString error;
        listening = m_server.listen(watch::socketPath(), &error);
    }
    bool listening = false;
    int flushes = 0;

private:
    watch::CompanionServer m_server;
};
