#include "mainwindow.h"
#include "ui_frm00start.h"

#include "app_paths.h"
#include "const.h"
#include "trace.h"
#include "version_check.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTimer>

// Version check against the maker's server and download of the Windows installer.
// Everything runs on the window thread without waiting: the probe, the version file and the
// installer each answer through a signal, and the check goes on from there. The window takes
// clicks and keys all the while; the boxes come up when the answers are in.

namespace {

const char kBusyText[] = "Updatevorgang...";
const char kBusyStyle[] =
    "color: yellow; background-color: darkgreen; font-weight: bold; padding: 4px;";
const char kFailedText[] = "Fehler beim Herunterladen des Updates!";
const char kFailedStyle[] = "color: white; background-color: red; font-weight: bold; padding: 4px;";

struct HttpAnswer {
    int status = 0; // 0: no HTTP answer at all
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;

    // The server answered with a status line and, unless that status is an error, the
    // whole body arrived (a body broken off by a timeout does not count).
    bool complete() const {
        const bool statusError = (error >= QNetworkReply::ContentAccessDenied &&
                                  error <= QNetworkReply::UnknownContentError) ||
                                 (error >= QNetworkReply::InternalServerError &&
                                  error <= QNetworkReply::UnknownServerError);
        return status > 0 && (error == QNetworkReply::NoError || statusError);
    }
};

// Runs `next` from the event loop, once the signal that called this has returned: a box
// opened inside a socket's or a reply's signal would run its event loop inside it.
void continueWith(QObject* context, std::function<void()> next) {
    QMetaObject::invokeMethod(context, std::move(next), Qt::QueuedConnection);
}

// GET with the certificate verified against the system's authorities and redirects
// followed as long as they keep HTTPS. A timeout of 0 keeps the manager's default. The
// request belongs to `context`: when that goes, the request is aborted and never answers.
void httpGet(QNetworkAccessManager& manager, const QUrl& url, int timeoutMs, QObject* context,
             std::function<void(const HttpAnswer&)> answered) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    if (timeoutMs > 0)
        request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager.get(request);
    reply->setParent(context);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, context, answered]() {
        HttpAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.errorText = reply->errorString();
        answer.body = reply->readAll();
        reply->deleteLater();
        continueWith(context, [answered, answer]() { answered(answer); });
    });
}

} // namespace

QNetworkAccessManager& MainWindow::updateManager() {
    if (!updateNetwork)
        updateNetwork = new QNetworkAccessManager(this);
    return *updateNetwork;
}

void MainWindow::setTitleBandBusy() {
    ui->lblTitel1->setText(QString::fromUtf8(kBusyText));
    ui->lblTitel1->setStyleSheet(QString::fromUtf8(kBusyStyle));
}

void MainWindow::setTitleBandFailed() {
    ui->lblTitel1->setText(QString::fromUtf8(kFailedText));
    ui->lblTitel1->setStyleSheet(QString::fromUtf8(kFailedStyle));
}

void MainWindow::repaintTitleBand() {
    ui->lblTitel1->repaint();
}

void MainWindow::beginUpdateCheck() {
    updateRunning = true;
    updateStep = new QObject(this);
}

void MainWindow::endUpdateCheck() {
    // Called from the step's own continuations: it goes once they have returned.
    if (updateStep)
        updateStep->deleteLater();
    updateRunning = false;
    updateAnswerWanted = false;
}

void MainWindow::fctCheck_for_update() {
    fctCheck_for_update2(true);
}

void MainWindow::fctCheck_for_update2(bool programmstart) {
    if (updateRunning) {
        trace(QStringLiteral("Updatecheck läuft bereits."));
        // The user asked from the menu: the running check answers as a request would.
        if (!programmstart)
            updateAnswerWanted = true;
        return;
    }
    beginUpdateCheck();
    updateAnswerWanted = !programmstart;

    QString settingError;
    const QString probe = version_check::probeHostFromEnvironment(&settingError);
    if (probe.isEmpty()) {
        trace(settingError);
        reportNoNetwork();
        return;
    }
    fctInternetPing(probe, [this, programmstart](bool reached) {
        if (!reached) {
            reportNoNetwork();
            return;
        }
        trace(programmstart ? QStringLiteral("True") : QStringLiteral("False"));
        trace(QStringLiteral("CheckUpdate"));
        requestVersionFile(programmstart);
    });
}

void MainWindow::reportNoNetwork() {
    trace(QStringLiteral("Keine Internetverbindung – Updatecheck übersprungen."));
    QMessageBox::information(
        this, QStringLiteral("Version checken..."),
        QStringLiteral(
            "Ohne Internetverbindung kann die Versionsüberprüfung nicht durchgeführt werden"));
    endUpdateCheck();
}

void MainWindow::requestVersionFile(bool programmstart) {
    const QString current = QString::fromUtf8(AKTVERS);
    QString settingError;
    const QUrl server = version_check::updateServerFromEnvironment(&settingError);
    if (!server.isValid()) {
        trace(QStringLiteral("Update-Check fehlgeschlagen: ") + settingError);
        offerNewerVersion(programmstart, current, server);
        return;
    }
    httpGet(updateManager(), version_check::versionFileUrl(server), 0, updateStep,
            [this, programmstart, server, current](const HttpAnswer& answer) {
                QString newest = current;
                QString decodeError;
                if (answer.error != QNetworkReply::NoError)
                    trace(QStringLiteral("Update-Check fehlgeschlagen: ") + answer.errorText);
                else if (const auto text =
                             version_check::versionFromBody(answer.body, &decodeError))
                    newest = *text;
                else
                    trace(QStringLiteral("Update-Check fehlgeschlagen: ") + decodeError);
                offerNewerVersion(programmstart, newest, server);
            });
}

void MainWindow::offerNewerVersion(bool programmstart, const QString& newest, const QUrl& server) {
    const QString current = QString::fromUtf8(AKTVERS);
    QString compareError;
    if (!version_check::isNewerVersion(newest, current, &compareError)) {
        if (!compareError.isEmpty())
            trace(QStringLiteral("Update-Check fehlgeschlagen: ") + compareError);
        if (!programmstart || updateAnswerWanted)
            QMessageBox::information(this, QStringLiteral("Version checken..."),
                                     QStringLiteral("Sie haben bereits die aktuelle Version!"));
        endUpdateCheck();
        return;
    }

    trace(QStringLiteral("Update verfügbar: ") + newest);
    const QString question = QStringLiteral("Es ist eine neue Programmversion (") + newest +
                             QStringLiteral(") verfügbar!\n") +
                             QStringLiteral("\n--Die aktuelle Version ist im Moment ") +
                             QString::fromUtf8(VERS) + QStringLiteral("\n\n") +
                             QStringLiteral("Soll die Update-Installationsdatei heruntergeladen "
                                            "werden?");
    if (QMessageBox::question(this, QStringLiteral("Neue Programmversion!"), question,
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes) {
        setTitleBandNormal();
        repaintTitleBand();
        endUpdateCheck();
        return;
    }

    setTitleBandBusy();
    repaintTitleBand();
    if (version_check::installsByDownload(app_paths::os_name())) {
        fctDownloadInstall_update(version_check::installerUrl(server)); // ends the check
        return;
    }
    QMessageBox::information(
        this, QStringLiteral("Updatevorgang..."),
        QStringLiteral("Unter Linux oder macOS muss das Update zur Zeit noch manuell "
                       "durchgeführt werden\nLaden Sie das entsprechende ZIP-Paket von der "
                       "Internetseite"));
    QDesktopServices::openUrl(version_check::downloadPageUrl(server));
    setTitleBandNormal();
    repaintTitleBand();
    endUpdateCheck();
}

void MainWindow::fctInternetPing(const QString& host, const std::function<void(bool)>& answered,
                                 quint16 port, int timeout) {
    // Later requests without a timeout of their own (the version file) keep this one.
    updateManager().setTransferTimeout(timeout * 1000);

    QObject* context = updateStep ? updateStep.data() : this;
    auto* socket = new QTcpSocket(context);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    const auto finish = [=](bool reached) {
        if (socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        limit->stop();
        socket->abort();
        socket->deleteLater();
        if (reached)
            trace(host + QStringLiteral("  ") + QString::number(port));
        continueWith(context, [answered, reached]() { answered(reached); });
    };
    connect(socket, &QTcpSocket::connected, socket, [finish]() { finish(true); });
    connect(socket, &QTcpSocket::errorOccurred, socket, [finish]() { finish(false); });
    connect(limit, &QTimer::timeout, socket, [finish]() { finish(false); });
    limit->start(timeout * 1000);
    socket->connectToHost(host, port);
}

void MainWindow::fctDownloadInstall_update(const QUrl& url) {
    // Called by a check that found a newer version, or on its own.
    if (!updateRunning)
        beginUpdateCheck();
    setTitleBandBusy();
    repaintTitleBand();

    const auto fail = [this](const QString& error) {
        trace(QStringLiteral("Fehler beim Update-Download: ") + error);
        setTitleBandFailed();
        repaintTitleBand();
        QMessageBox::critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Beim Herunterladen des Updates ist ein Fehler aufgetreten: ") + error);
        endUpdateCheck();
    };

    httpGet(
        updateManager(), url, version_check::INSTALLER_TIMEOUT_S * 1000, updateStep,
        [this, fail](const HttpAnswer& answer) {
            if (!answer.complete())
                return fail(answer.errorText);
            if (answer.status != 200) {
                trace(QStringLiteral("Fehler: Unerwarteter Statuscode %1 beim Download")
                          .arg(answer.status));
                QMessageBox::critical(
                    this, QStringLiteral("Fehler"),
                    QStringLiteral("Das Update konnte nicht heruntergeladen werden. Statuscode: %1")
                        .arg(answer.status));
                setTitleBandNormal();
                repaintTitleBand();
                endUpdateCheck();
                return;
            }

            const QString path = version_check::downloadPath(QDir::homePath());
            const QString shownPath = QDir::toNativeSeparators(path);
            // Written whole or not at all: a half-written installer must not take the old
            // one's place.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(answer.body) != answer.body.size() ||
                !file.commit())
                return fail(shownPath + QStringLiteral(": ") + file.errorString());

            QString error;
            if (!version_check::checkInstaller(path, &error)) {
                // Nobody may start these bytes later by hand either.
                QFile::remove(path);
                return fail(error);
            }

            const QString text =
                QStringLiteral("Das Programm muss vor dem Updatevorgang beendet werden!\nBei "
                               "Abbruch muss das Update später manuell gestartet werden. "
                               "\n(siehe ") +
                shownPath + QStringLiteral(")");
            if (QMessageBox::question(this, QStringLiteral("Updatevorgang fortsetzen?"), text,
                                      QMessageBox::Yes | QMessageBox::No,
                                      QMessageBox::Yes) != QMessageBox::Yes) {
                setTitleBandNormal();
                repaintTitleBand();
                endUpdateCheck();
                return;
            }
            if (!version_check::startInstaller(path, &error))
                return fail(error); // the program stays, so its exit question must stay too
            endUpdateCheck();
            silent_quit = true;
            confirm_exit();
        });
}
