#include "mainwindow.h"
#include "ui_frm00start.h"

#include "app_paths.h"
#include "const.h"
#include "trace.h"
#include "version_check.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QScopedValueRollback>
#include <QTcpSocket>
#include <QTimer>

// Version check against the maker's server and download of the Windows installer.
// Everything runs on the window thread. Every wait runs a local event loop that keeps the
// window painting but holds back the user's clicks and keys until the step is over.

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

// GET with the certificate verified against the system's authorities and redirects
// followed as long as they keep HTTPS. A timeout of 0 keeps the manager's default.
HttpAnswer httpGet(QNetworkAccessManager& manager, const QUrl& url, int timeoutMs) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    if (timeoutMs > 0)
        request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager.get(request);
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A quit of the application ends every loop, this one too.
    if (!reply->isFinished())
        reply->abort();

    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    answer.errorText = reply->errorString();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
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
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void MainWindow::fctCheck_for_update() {
    fctCheck_for_update2(true);
}

void MainWindow::fctCheck_for_update2(bool programmstart) {
    if (updateRunning) {
        trace(QStringLiteral("Updatecheck läuft bereits."));
        return;
    }
    const QScopedValueRollback<bool> running(updateRunning, true);
    const QString current = QString::fromUtf8(AKTVERS);
    QString newest = current;

    QString settingError;
    const QString probe = version_check::probeHostFromEnvironment(&settingError);
    if (probe.isEmpty())
        trace(settingError);
    if (probe.isEmpty() || !fctInternetPing(probe)) {
        trace(QStringLiteral("Keine Internetverbindung – Updatecheck übersprungen."));
        QMessageBox::information(
            this, QStringLiteral("Version checken..."),
            QStringLiteral(
                "Ohne Internetverbindung kann die Versionsüberprüfung nicht durchgeführt werden"));
        return;
    }
    trace(programmstart ? QStringLiteral("True") : QStringLiteral("False"));
    trace(QStringLiteral("CheckUpdate"));

    const QString failed = QStringLiteral("Update-Check fehlgeschlagen: ");
    const QUrl server = version_check::updateServerFromEnvironment(&settingError);
    if (!server.isValid()) {
        trace(failed + settingError);
    } else {
        const HttpAnswer answer =
            httpGet(updateManager(), version_check::versionFileUrl(server), 0);
        QString decodeError;
        if (answer.error != QNetworkReply::NoError)
            trace(failed + answer.errorText);
        else if (const auto text = version_check::versionFromBody(answer.body, &decodeError))
            newest = *text;
        else
            trace(failed + decodeError);
    }

    QString compareError;
    if (!version_check::isNewerVersion(newest, current, &compareError)) {
        if (!compareError.isEmpty())
            trace(failed + compareError);
        if (!programmstart)
            QMessageBox::information(this, QStringLiteral("Version checken..."),
                                     QStringLiteral("Sie haben bereits die aktuelle Version!"));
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
        return;
    }

    setTitleBandBusy();
    repaintTitleBand();
    if (version_check::installsByDownload(app_paths::os_name())) {
        fctDownloadInstall_update(version_check::installerUrl(server));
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
}

bool MainWindow::fctInternetPing(const QString& host, quint16 port, int timeout) {
    // Later requests without a timeout of their own (the version file) keep this one.
    updateManager().setTransferTimeout(timeout * 1000);

    QTcpSocket socket;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeout * 1000);
    socket.connectToHost(host, port);
    if (socket.state() == QAbstractSocket::HostLookupState ||
        socket.state() == QAbstractSocket::ConnectingState)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    const bool reached = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    if (reached)
        trace(host + QStringLiteral("  ") + QString::number(port));
    return reached;
}

void MainWindow::fctDownloadInstall_update(const QUrl& url) {
    const QScopedValueRollback<bool> running(updateRunning, true);
    setTitleBandBusy();
    repaintTitleBand();

    const auto fail = [this](const QString& error) {
        trace(QStringLiteral("Fehler beim Update-Download: ") + error);
        setTitleBandFailed();
        repaintTitleBand();
        QMessageBox::critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Beim Herunterladen des Updates ist ein Fehler aufgetreten: ") + error);
    };

    const HttpAnswer answer =
        httpGet(updateManager(), url, version_check::INSTALLER_TIMEOUT_S * 1000);
    if (!answer.complete())
        return fail(answer.errorText);
    if (answer.status != 200) {
        trace(
            QStringLiteral("Fehler: Unerwarteter Statuscode %1 beim Download").arg(answer.status));
        QMessageBox::critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Das Update konnte nicht heruntergeladen werden. Statuscode: %1")
                .arg(answer.status));
        setTitleBandNormal();
        repaintTitleBand();
        return;
    }

    const QString path = version_check::downloadPath(QDir::homePath());
    const QString shownPath = QDir::toNativeSeparators(path);
    // Written whole or not at all: a half-written installer must not take the old one's place.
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
        QStringLiteral("Das Programm muss vor dem Updatevorgang beendet werden!\nBei Abbruch muss "
                       "das Update später manuell gestartet werden. \n(siehe ") +
        shownPath + QStringLiteral(")");
    if (QMessageBox::question(this, QStringLiteral("Updatevorgang fortsetzen?"), text,
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::Yes) != QMessageBox::Yes) {
        setTitleBandNormal();
        repaintTitleBand();
        return;
    }
    if (!version_check::startInstaller(path, &error))
        return fail(error); // the program stays, so its exit question must stay too
    silent_quit = true;
    confirm_exit();
}
