// The version check and the installer download against a real HTTPS server on loopback
// (with a certificate made for this run and trusted only inside this process) and a real
// TCP listener for the connectivity probe.
//
// The probe's port 53 is fixed, so the listener takes port 53 on an address of its own in
// 127.0.0.0/8 (derived from the process id): a resolver on 127.0.0.1 or 127.0.0.53 of the
// machine neither answers in its place nor gets in its way, and two runs of this suite do not
// collide. Binding port 53 needs root, as every test here runs.

#include "app_paths.h"
#include "const.h"
#include "dbzugriff.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "trace.h"
#include "ui_frm00start.h"
#include "version_check.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

using namespace version_check;

namespace {

// Drives the main window's update check and installer download end to end and checks what the user
// sees: the message boxes, the title band's text and style, the trace lines, and which paths each
// local server was asked for. WebServer gives canned replies per path over plain TCP or TLS. Boxes
// answers each modal box as it appears and records a snapshot of it. UrlCatcher takes the URLs the
// program would open in a browser. Every test starts from init's state: a fresh home with a
// Downloads folder, cleared server tables, a listening probe, the update host aimed at the trusted
// server and a recording installer starter; cleanup removes the hooks again.
const QString kNormalText = QStringLiteral("Datensicherung - Movra9");
const QString kNormalStyle =
    QStringLiteral("color: white; background-color: darkgreen; padding: 4px;");
// The band shows this text and the yellow style while an update step is in progress; tests compare
// both text and style.
const QString kBusyText = QStringLiteral("Updatevorgang...");
const QString kBusyStyle =
    QStringLiteral("color: yellow; background-color: darkgreen; font-weight: bold; padding: 4px;");
// Red band left after a failed download; setBandFailed sets it so a later step can be seen
// restoring the normal band.
const QString kFailedText = QStringLiteral("Fehler beim Herunterladen des Updates!");
const QString kFailedStyle =
    QStringLiteral("color: white; background-color: red; font-weight: bold; padding: 4px;");

// Paths the program requests on the update host; routes are registered under exactly these keys,
// so a different path in the program meets the server's default 404.
const QByteArray kVersionPath = "/software/movra9/downloads/movra9_version.txt";
const QByteArray kInstallerPath = "/software/movra9/downloads/movra9_update.exe";

// Texts of the no-network and up-to-date information boxes, compared in full.
const QString kNoNetwork = QStringLiteral(
    "Ohne Internetverbindung kann die Versionsüberprüfung nicht durchgeführt werden");
const QString kUpToDate = QStringLiteral("Sie haben bereits die aktuelle Version!");

// Builds the exact text of the newer-version question; the program's current version appears in it
// as fixed text, so the comparison only holds while the program reports that version.
QString newerQuestion(const QString& version) {
    return QStringLiteral("Es ist eine neue Programmversion (") + version +
           QStringLiteral(") verfügbar!\n\n--Die aktuelle Version ist im Moment Version  "
                          "1.0.250429\n\nSoll die Update-Installationsdatei heruntergeladen "
                          "werden?");
}

// One canned reply of WebServer; the defaults give a 200 with an empty body and no Location
// header.
struct Answer {
    int status = 200;
    QByteArray body;
    // Sent as a Location header only when non-empty, which is how the redirect rows build their
    // 302 replies.
    QByteArray location;
    bool brokenOff = false; // promises more bytes than it sends, then hangs up
};

// A small HTTP/1.1 server: one request per connection, answers from a table of paths.
class WebServer : public QObject {
public:
    // Takes ownership of the given listener, plain QTcpServer or QSslServer, so the same request
    // handling serves HTTP and HTTPS; pendingConnectionAvailable hands out a TLS connection only
    // once its handshake is done.
    explicit WebServer(QTcpServer* server) : m_server(server) {
        m_server->setParent(this);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &WebServer::take);
    }
    // Port 0 lets the system choose a free port, so authority() only means something after listen
    // succeeds.
    bool listen() { return m_server->listen(QHostAddress::LocalHost, 0); }
    QString authority() const {
        return QStringLiteral("127.0.0.1:") + QString::number(m_server->serverPort());
    }

    // Path to reply; a path not in the table gets a 404 with a short body.
    QHash<QByteArray, Answer> routes;
    // Request paths in arrival order, which tests compare to prove a redirect was followed or that
    // no request arrived.
    QByteArrayList requested;
    // Counts accepted connections, including ones that never send a complete request.
    int connections = 0;

private:
    // Drains every pending connection; each socket deletes itself on disconnect and takes its
    // partial buffer with it, and read runs at once because data may have arrived before readyRead
    // was connected.
    void take() {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket]() { m_buffers.remove(socket); });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { read(socket); });
            read(socket);
        }
    }

    // Collects bytes until the blank line that ends the request head, then answers once and
    // closes; any request body is ignored. The path is the second token of the request line, e.g.
    // 'GET /a/b.txt HTTP/1.1' gives '/a/b.txt', and a line without a second token gives an empty
    // path, which gets the 404.
    void read(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QByteArray path = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
        buffer.clear();
        requested.append(path);
        const Answer answer =
            routes.value(path, Answer{404, QByteArray("nicht gefunden"), {}, false});
        // Any status other than 200 uses the reason phrase 'Status'; the client goes by the
        // number.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " " +
                          (answer.status == 200 ? "OK" : "Status") + "\r\n";
        head += "Content-Type: application/octet-stream\r\n";
        // A broken-off answer announces 1000 bytes more than it writes, e.g. a 26-byte body goes
        // out with Content-Length 1026, so the client sees the connection close before the body is
        // complete.
        head += "Content-Length: " +
                QByteArray::number(answer.body.size() + (answer.brokenOff ? 1000 : 0)) + "\r\n";
        if (!answer.location.isEmpty())
            head += "Location: " + answer.location + "\r\n";
        // Connection: close together with disconnectFromHost keeps to one request per connection,
        // so every request is also counted as a connection.
        head += "Connection: close\r\n\r\n";
        socket->write(head + answer.body);
        socket->disconnectFromHost();
    }

    QTcpServer* m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// A message box as it was when it came up, with the title band at that moment.
struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // True when the box's parent is the window given to Boxes.
    bool ownedByWindow = false;
    // Band text and style as read when the box is first seen, so tests can check the band while a
    // dialog is open, not only afterwards.
    QString bandText;
    QString bandStyle;
};

// Answers every message box that comes up while it lives, in order, with the given buttons
// (pressed for real); boxes beyond the list are rejected and recorded all the same.
class Boxes {
public:
    // The 10 ms timer keeps firing inside the nested event loop of a box's exec, where the program
    // waits while a box is open; the object must be alive before the call that raises the boxes.
    Boxes(QWidget* window, QList<QMessageBox::StandardButton> answers)
        : m_window(window), m_answers(std::move(answers)) {
        QObject::connect(&m_poll, &QTimer::timeout, [this]() { poll(); });
        m_poll.start(10);
    }
    QList<Box> seen;

private:
    // Skips when no message box is modal, when it is not shown yet, or when it is the one handled
    // last; m_last is a QPointer, so a deleted box reads as null and a new box at the same address
    // is still handled.
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == m_last)
            return;
        m_last = box;
        Box b;
        b.title = box->windowTitle();
        b.text = box->text();
        b.icon = box->icon();
        b.buttons = box->standardButtons();
        // standardButton maps the default push button back to its enum value; a box without a
        // default records NoButton.
        b.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton())
                                               : QMessageBox::NoButton;
        b.ownedByWindow = box->parentWidget() == m_window;
        // The band is read from the window given at construction, not from the box.
        auto* band = m_window->findChild<QLabel*>("lblTitel1");
        b.bandText = band->text();
        b.bandStyle = band->styleSheet();
        seen.append(b);
        // The n-th box seen takes the n-th answer; a box whose buttons lack that answer, and any
        // box past the list, is rejected instead, and either way it stays in seen. E.g. with {Yes,
        // No}, a lone question box is clicked Yes and the No is never used.
        const int index = int(seen.size()) - 1;
        if (index < m_answers.size() && box->button(m_answers[index]))
            box->button(m_answers[index])->click();
        else
            box->reject();
    }

    QWidget* m_window;
    QList<QMessageBox::StandardButton> m_answers;
    QTimer m_poll;
    QPointer<QMessageBox> m_last;
};

// Reads the title band by its object name; the tests check the band only through these helpers.
QString band(MainWindow& w) {
    return w.findChild<QLabel*>("lblTitel1")->text();
}
QString bandStyle(MainWindow& w) {
    return w.findChild<QLabel*>("lblTitel1")->styleSheet();
}

// Puts the band in the state a failed download leaves, so a test can see whether the next step
// restores it.
void setBandFailed(MainWindow& w) {
    w.findChild<QLabel*>("lblTitel1")->setText(kFailedText);
    w.findChild<QLabel*>("lblTitel1")->setStyleSheet(kFailedStyle);
}

} // namespace

// Receives the addresses the program hands to the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // URLs in the order the program asked the desktop to open them.
    QList<QUrl> opened;
public slots:
    // Must be a slot because QDesktopServices calls the handler method by its name, 'open'.
    void open(const QUrl& url) { opened.append(url); }
};

// Each private slot is one test, with a matching _data slot for table-driven ones; init and
// cleanup wrap every row, so rows share only the suite-wide servers and certificates.
class TestUpdateCheck : public QObject {
    Q_OBJECT

    QTemporaryDir certDir;
    // Loopback address of this run's probe listener, set in initTestCase and handed to the program
    // through PROBE_HOST_VARIABLE.
    QString probeAddress;
    std::unique_ptr<WebServer> server;    // trusted certificate
    std::unique_ptr<WebServer> stranger;  // certificate nobody trusts
    std::unique_ptr<WebServer> plainHttp; // no TLS at all
    // Listener the connectivity probe must reach; resetting it makes the network look unreachable.
    std::unique_ptr<QTcpServer> probe;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<TraceCapture> traces;
    UrlCatcher browser;
    // Programs the installer starter hook was asked to run; with the hooks installed here no real
    // process is started.
    QStringList started;
    // Paths handed to the installer verifier hook, when a test installs one.
    QStringList verified;
    // Environment values from before the suite, restored at its end.
    QByteArray savedUpdateHost, savedProbeHost;

    bool makeCertificate(const QString& name, QSslCertificate* cert, QSslKey* key) {
        const QString certFile = certDir.filePath(name + ".pem");
        const QString keyFile = certDir.filePath(name + ".key");
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return false;
        const auto certs = QSslCertificate::fromPath(certFile);
        QFile k(keyFile);
        if (certs.size() != 1 || !k.open(QIODevice::ReadOnly))
            return false;
        *cert = certs.first();
        *key = QSslKey(&k, QSsl::Ec);
        return !cert->isNull() && !key->isNull();
    }

    // Wraps a QSslServer serving the given certificate; VerifyNone means the server asks clients
    // for no certificate of their own. Returns null if no port could be bound.
    std::unique_ptr<WebServer> startTlsServer(const QSslCertificate& cert, const QSslKey& key) {
        auto* tls = new QSslServer;
        QSslConfiguration conf;
        conf.setLocalCertificate(cert);
        conf.setPrivateKey(key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->setSslConfiguration(conf);
        auto web = std::make_unique<WebServer>(tls);
        return web->listen() ? std::move(web) : nullptr;
    }

    // The assignment destroys any previous listener before listen runs, so the address and port
    // are free again.
    bool listenForProbe() {
        probe = std::make_unique<QTcpServer>();
        return probe->listen(QHostAddress(probeAddress), PROBE_PORT);
    }

    void pointAt(const WebServer& web) {
        qputenv(UPDATE_HOST_VARIABLE, web.authority().toLatin1());
    }

    // Both paths lie under the temporary home, so downloads never touch the real user folders.
    QString downloads() const { return QDir(home->path()).filePath("Downloads"); }
    QString installer() const { return QDir(downloads()).filePath("movra9_update.exe"); }
    // Full HTTPS URL of a path on one of the servers, used to start a download directly.
    QUrl urlOf(const WebServer& web, const QByteArray& path) const {
        return QUrl("https://" + web.authority() + QString::fromLatin1(path));
    }

    // The probe's answer: 1 reached, 0 not, -1 no answer at all.
    int ping(MainWindow& w) {
        // Stays -1 until the callback runs, so a callback that does not come within 20 s reads as
        // no answer.
        int reached = -1;
        w.fctInternetPing(probeAddress, [&](bool answer) { reached = answer ? 1 : 0; });
        if (!QTest::qWaitFor([&]() { return reached >= 0; }, 20000))
            return -1;
        return reached;
    }

    // The check answers through the event loop; its boxes are answered meanwhile.
    static bool checkEnds(MainWindow& w) {
        // The tests use updateCheckRunning for the download as well; qWaitFor keeps the event loop
        // turning, so replies and the Boxes timer are processed while waiting.
        return QTest::qWaitFor([&]() { return !w.updateCheckRunning(); }, 30000);
    }

    // Matches by prefix because failure traces carry the error text after a fixed lead-in.
    bool traced(const QString& prefix) const {
        for (const QString& line : traces->lines())
            if (line.startsWith(prefix))
                return true;
        return false;
    }

private slots:
    void initTestCase() {
        prepareGuiTests();
        // Loopback stays loopback, whatever proxy the environment names.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        // Saved before any test sets them, so cleanupTestCase can put the environment back.
        savedUpdateHost = qgetenv(UPDATE_HOST_VARIABLE);
        savedProbeHost = qgetenv(PROBE_HOST_VARIABLE);

        QSslCertificate trustedCert, strangerCert;
        QSslKey trustedKey, strangerKey;
        QVERIFY2(makeCertificate("trusted", &trustedCert, &trustedKey), "openssl failed");
        QVERIFY2(makeCertificate("stranger", &strangerCert, &strangerKey), "openssl failed");
        // Trusted by this process only; the program itself adds no authority of its own.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Only the trusted certificate is added, never the stranger's, which is why the
        // untrusted-certificate tests fail at the handshake.
        conf.addCaCertificate(trustedCert);
        // A new default affects only SSL sockets created afterwards, so this has to come before
        // any window or request.
        QSslConfiguration::setDefaultConfiguration(conf);

        server = startTlsServer(trustedCert, trustedKey);
        stranger = startTlsServer(strangerCert, strangerKey);
        // The plain server also listens on loopback and serves only as a redirect target that must
        // never be contacted.
        plainHttp = std::make_unique<WebServer>(new QTcpServer);
        QVERIFY(server && stranger && plainHttp->listen());

        const qint64 pid = QCoreApplication::applicationPid();
        // Two octets from the process id, each kept in 1 to 250: e.g. pid 12345 gives 12345 / 250
        // = 49, 49 % 250 + 1 = 50, and 12345 % 250 + 1 = 96, so the probe address is 127.53.50.96.
        probeAddress = QStringLiteral("127.53.%1.%2").arg(pid / 250 % 250 + 1).arg(pid % 250 + 1);
        QVERIFY2(listenForProbe(), "cannot listen on port 53 of a loopback address (needs root)");
        // The bind was only a check; init binds anew for each test, so a test that resets the
        // probe leaves the next one a listening probe again.
        probe.reset();

        // Routes both schemes to the catcher, so no real browser opens and tests can read the URL.
        QDesktopServices::setUrlHandler("https", &browser, "open");
        QDesktopServices::setUrlHandler("http", &browser, "open");
    }

    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        qputenv(UPDATE_HOST_VARIABLE, savedUpdateHost);
        qputenv(PROBE_HOST_VARIABLE, savedProbeHost);
    }

    void init() {
        home = std::make_unique<TempHome>();
        QVERIFY(QDir().mkpath(downloads()));
        // The servers live for the whole suite, so their tables and counters are emptied for every
        // row.
        for (WebServer* web : {server.get(), stranger.get(), plainHttp.get()}) {
            web->routes.clear();
            web->requested.clear();
            web->connections = 0;
        }
        QVERIFY(listenForProbe());
        // Default target is the trusted server; tests that want another call pointAt or set the
        // variable themselves.
        pointAt(*server);
        qputenv(PROBE_HOST_VARIABLE, probeAddress.toLatin1());
        browser.opened.clear();
        started.clear();
        verified.clear();
        // Records the program and reports success without running anything; the error
        // out-parameter stays untouched.
        setInstallerStarter([this](const QString& program, QString*) {
            started.append(program);
            return true;
        });
        // Captures traces from here on, so each test sees only its own lines.
        traces = std::make_unique<TraceCapture>();
    }

    // Empty hooks put the program's own starter and verifier back; the next init installs the
    // recording starter again but no verifier, so download rows without verifierAccepts run the
    // real one.
    void cleanup() {
        traces.reset();
        setInstallerStarter({});
        setInstallerVerifier({});
        probe.reset();
        home.reset();
    }

    // The trace line is the probe address, two spaces and the port; once the listener is gone, the
    // same probe must report failure rather than no answer.
    void probeReachesListenerOnly() {
        MainWindow w;
        QCOMPARE(ping(w), 1);
        QVERIFY(traces->contains(probeAddress + "  53"));
        probe.reset();
        QCOMPARE(ping(w), 0);
    }

    // The info box at start (from the one-second timer) and on request (from the menu),
    // and the version file is never asked for.
    void noNetwork_data() {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("at start") << true;
        QTest::newRow("on request") << false;
    }
    void noNetwork() {
        QFETCH(bool, atStart);
        // With no listener the probe fails, yet the version route is set, so any request reaching
        // the server would show in connections.
        probe.reset();
        server->routes[kVersionPath] = Answer{200, "1.0.250501", {}, false};
        // Set only around construction, so only this window checks at start.
        MainWindow::startupUpdateCheck = atStart;
        MainWindow w;
        MainWindow::startupUpdateCheck = false;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Boxes boxes(&w, {QMessageBox::Ok});
        // At start the box comes from the program's timer, so the loop runs until Boxes has seen
        // one; on request the menu action raises it directly.
        if (atStart)
            runEventLoopUntil([&]() { return !boxes.seen.isEmpty(); }, 20000);
        else
            w.findChild<QAction*>("actionVersion_checken")->trigger();
        QVERIFY(checkEnds(w));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Version checken..."));
        QCOMPARE(boxes.seen[0].text, kNoNetwork);
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
        QVERIFY(boxes.seen[0].ownedByWindow);
        QVERIFY(traces->contains("Keine Internetverbindung – Updatecheck übersprungen."));
        // No 'CheckUpdate' trace shows the check stopped after the probe.
        QVERIFY(!traces->contains("CheckUpdate"));
        QCOMPARE(server->connections, 0);
    }

    void versionFile_data() {
        // failureTraced marks replies the check must log as failures; the others carry valid
        // versions that simply are not newer.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("atStart");
        QTest::addColumn<bool>("failureTraced");

        // The 404 rows leave the route unset, so the server's default 404 answers.
        QTest::newRow("missing, at start") << 404 << QByteArray() << true << true;
        QTest::newRow("missing, on request") << 404 << QByteArray() << false << true;
        QTest::newRow("same with line break, at start")
            << 200 << QByteArray("1.0.250429\n") << true << false;
        QTest::newRow("same with line break, on request")
            << 200 << QByteArray("1.0.250429\n") << false << false;
        // 1.0.9 is older than 1.0.250429 only when the last parts compare as numbers (9 < 250429);
        // compared as text, '9' would sort after '2'.
        QTest::newRow("numerically older") << 200 << QByteArray("1.0.9") << false << false;
        // A byte-order mark before an otherwise equal version counts as a failure, not as the same
        // version.
        QTest::newRow("byte-order mark before the same version") << 200
                                                                 << QByteArray("\xEF\xBB\xBF"
                                                                               "1.0.250429")
                                                                 << false << true;
        QTest::newRow("not UTF-8") << 200 << QByteArray("1.0.2505\xFF") << false << true;
        QTest::newRow("a web page instead")
            << 200 << QByteArray("<html><body>Bitte anmelden</body></html>") << false << true;
        // A 500 counts as a failure even though its body holds a newer version.
        QTest::newRow("server error") << 500 << QByteArray("1.0.250501") << false << true;
    }
    void versionFile() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, atStart);
        QFETCH(bool, failureTraced);
        if (status != 404)
            server->routes[kVersionPath] = Answer{status, body, {}, false};
        MainWindow w;
        Boxes boxes(&w, {QMessageBox::Ok});
        w.fctCheck_for_update2(atStart);
        QVERIFY(checkEnds(w));

        const QStringList lines = traces->lines();
        // The three trace lines come in this order: the probe, True or False for atStart, then
        // CheckUpdate.
        const int probed = lines.indexOf(probeAddress + "  53");
        QVERIFY(probed >= 0);
        QCOMPARE(lines.value(probed + 1),
                 atStart ? QStringLiteral("True") : QStringLiteral("False"));
        QCOMPARE(lines.value(probed + 2), QStringLiteral("CheckUpdate"));
        // Exactly one request: no retry and no second path.
        QCOMPARE(server->requested, QByteArrayList{kVersionPath});
        QCOMPARE(traced("Update-Check fehlgeschlagen: "), failureTraced);
        QVERIFY(!traced("Update verfügbar"));

        // At start the check shows nothing when no update exists or the request failed; on request
        // it reports up to date, failures included.
        if (atStart) {
            QCOMPARE(boxes.seen.size(), 0);
        } else {
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].title, QStringLiteral("Version checken..."));
            QCOMPARE(boxes.seen[0].text, kUpToDate);
            QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
            QVERIFY(boxes.seen[0].ownedByWindow);
        }
        QCOMPARE(band(w), kNormalText);
    }

    // No restores the band (here left red by an earlier download); Yes on this system
    // shows the manual-update note with the busy band, opens the download page and
    // restores the band. The installer is never asked for.
    void newerVersion_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("no") << int(QMessageBox::No);
        QTest::newRow("yes") << int(QMessageBox::Yes);
    }
    void newerVersion() {
        QFETCH(int, answer);
        // Systems that install by download take the installer branch instead; this test covers
        // only the manual-update branch.
        if (installsByDownload(app_paths::os_name()))
            QSKIP("this system installs by download");
        server->routes[kVersionPath] = Answer{200, "1.0.250501\n", {}, false};
        MainWindow w;
        setBandFailed(w);
        // The second answer, Ok, is for the manual-update note that follows Yes.
        Boxes boxes(&w, {QMessageBox::StandardButton(answer), QMessageBox::Ok});
        w.findChild<QAction*>("actionVersion_checken")->trigger();
        QVERIFY(checkEnds(w));

        QVERIFY(traces->contains("Update verfügbar: 1.0.250501"));
        QVERIFY(boxes.seen.size() >= 1);
        const Box& q = boxes.seen[0];
        QCOMPARE(q.title, QStringLiteral("Neue Programmversion!"));
        QCOMPARE(q.text, newerQuestion("1.0.250501"));
        QCOMPARE(q.icon, QMessageBox::Question);
        QCOMPARE(q.buttons, QMessageBox::Yes | QMessageBox::No);
        // No is the default, so Enter declines the update.
        QCOMPARE(q.defaultButton, QMessageBox::No);
        QVERIFY(q.ownedByWindow);

        if (answer == QMessageBox::No) {
            QCOMPARE(boxes.seen.size(), 1);
            QVERIFY(browser.opened.isEmpty());
        } else {
            QCOMPARE(boxes.seen.size(), 2);
            const Box& note = boxes.seen[1];
            QCOMPARE(note.title, QStringLiteral("Updatevorgang..."));
            QCOMPARE(note.text,
                     QStringLiteral("Unter Linux oder macOS muss das Update zur Zeit noch manuell "
                                    "durchgeführt werden\nLaden Sie das entsprechende ZIP-Paket "
                                    "von der Internetseite"));
            QCOMPARE(note.icon, QMessageBox::Information);
            QVERIFY(note.ownedByWindow);
            // The busy band is checked while the note is open; afterwards the band must be normal
            // again.
            QCOMPARE(note.bandText, kBusyText);
            QCOMPARE(note.bandStyle, kBusyStyle);
            QCOMPARE(browser.opened,
                     QList<QUrl>{QUrl("https://" + server->authority() +
                                      "/software/movra9/index.php?aw=139hb01.php")});
        }
        QCOMPARE(band(w), kNormalText);
        QCOMPARE(bandStyle(w), kNormalStyle);
        // Only the version file is requested; this branch never fetches the installer.
        QCOMPARE(server->requested, QByteArrayList{kVersionPath});
        QVERIFY(started.isEmpty());
    }

    // Redirects are followed while they stay on HTTPS; one to plain HTTP is refused.
    void redirect_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("followed");
        QTest::newRow("relative") << "/neu/movra9_version.txt" << true;
        QTest::newRow("absolute") << "https://%1/neu/movra9_version.txt" << true;
        QTest::newRow("to plain http") << "http://%2/neu/movra9_version.txt" << false;
    }
    void redirect() {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        // %1 becomes the trusted HTTPS server and %2 the plain HTTP one, which also has the target
        // route, so a redirect followed there would be visible.
        location.replace("%1", server->authority()).replace("%2", plainHttp->authority());
        server->routes[kVersionPath] = Answer{302, {}, location.toLatin1(), false};
        server->routes["/neu/movra9_version.txt"] = Answer{200, "1.0.250501", {}, false};
        plainHttp->routes["/neu/movra9_version.txt"] = Answer{200, "1.0.250501", {}, false};
        MainWindow w;
        Boxes boxes(&w, {QMessageBox::No});
        w.fctCheck_for_update2(false);
        QVERIFY(checkEnds(w));
        QCOMPARE(boxes.seen.size(), 1);
        if (followed) {
            // Both paths, in order, on the same server show the redirect was followed.
            QCOMPARE(server->requested, (QByteArrayList{kVersionPath, "/neu/movra9_version.txt"}));
            QCOMPARE(boxes.seen[0].text, newerQuestion("1.0.250501"));
        } else {
            // Zero connections means the redirect is refused before any connection to the plain
            // server.
            QCOMPARE(plainHttp->connections, 0);
            QVERIFY(traced("Update-Check fehlgeschlagen: "));
            // A refused redirect counts as a failed check, so the on-request box says up to date.
            QCOMPARE(boxes.seen[0].text, kUpToDate);
        }
    }

    // A server whose certificate no trusted authority vouches for gets no request, and
    // its version counts for nothing.
    void untrustedCertificateRefused() {
        stranger->routes[kVersionPath] = Answer{200, "1.0.250501", {}, false};
        pointAt(*stranger);
        MainWindow w;
        Boxes boxes(&w, {QMessageBox::No});
        w.fctCheck_for_update2(false);
        QVERIFY(checkEnds(w));
        // Nothing requested: the client stops at the handshake, before any HTTP is sent.
        QVERIFY(stranger->requested.isEmpty());
        QVERIFY(traced("Update-Check fehlgeschlagen: "));
        QVERIFY(!traced("Update verfügbar"));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].text, kUpToDate);
    }

    // Settings that are not what they must be send nothing anywhere.
    void invalidSettings() {
        server->routes[kVersionPath] = Answer{200, "1.0.250501", {}, false};
        MainWindow w;
        {
            // A full URL with scheme and path instead of host:port is refused before any
            // connection.
            qputenv(UPDATE_HOST_VARIABLE, "https://127.0.0.1:1/");
            Boxes boxes(&w, {QMessageBox::Ok});
            w.fctCheck_for_update2(false);
            QVERIFY(checkEnds(w));
            QVERIFY(
                traced("Update-Check fehlgeschlagen: Ungültige Einstellung MOVRA9_UPDATE_HOST"));
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].text, kUpToDate);
        }
        {
            pointAt(*server);
            // 'localhost' is refused as probe host, and the check then reports no network instead
            // of up to date.
            qputenv(PROBE_HOST_VARIABLE, "localhost");
            Boxes boxes(&w, {QMessageBox::Ok});
            w.fctCheck_for_update2(false);
            QVERIFY(checkEnds(w));
            QVERIFY(traced("Ungültige Einstellung MOVRA9_PROBE_HOST"));
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].text, kNoNetwork);
        }
        // Neither block reached the server, and no probe trace for 'localhost' was written.
        QCOMPARE(server->connections, 0);
        QVERIFY(!traces->contains("localhost  53"));
    }

    // The download's outcomes short of starting the installer. `kept` is what the download
    // location holds afterwards (an older file lies there beforehand); null: nothing.
    void download_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("verifierAccepts"); // false: this system's real verifier
        QTest::addColumn<int>("press");
        QTest::addColumn<QString>("boxTitle");
        QTest::addColumn<QString>("boxText"); // a prefix
        QTest::addColumn<QString>("bandAtBox");
        QTest::addColumn<QString>("bandAfter");
        QTest::addColumn<QString>("tracePrefix");
        QTest::addColumn<QByteArray>("kept");

        const QByteArray old = "alte Installationsdatei";
        const QByteArray fresh = "MZ neue Installationsdatei";
        const QString downloadError =
            QStringLiteral("Beim Herunterladen des Updates ist ein Fehler aufgetreten: ");
        // Missing installer: the error box appears with the band still busy, the band returns to
        // normal afterwards, and the older file survives.
        QTest::newRow("404") << "404" << true << int(QMessageBox::Ok) << "Fehler"
                             << "Das Update konnte nicht heruntergeladen werden. Statuscode: 404"
                             << kBusyText << kNormalText
                             << "Fehler: Unerwarteter Statuscode 404 beim Download" << old;
        // The real verifier rejects this body; afterwards neither the downloaded nor the older
        // file is left.
        QTest::newRow("verification fails")
            << "200" << false << int(QMessageBox::Ok) << "Fehler" << downloadError << kFailedText
            << kFailedText << "Fehler beim Update-Download: " << QByteArray();
        // The short body fails the download, and the older file stays in place.
        QTest::newRow("body broken off")
            << "broken" << true << int(QMessageBox::Ok) << "Fehler" << downloadError << kFailedText
            << kFailedText << "Fehler beim Update-Download: " << old;
        QTest::newRow("untrusted certificate")
            << "stranger" << true << int(QMessageBox::Ok) << "Fehler" << downloadError
            << kFailedText << kFailedText << "Fehler beim Update-Download: " << old;
        // Without the folder the download fails and nothing is left at the location.
        QTest::newRow("no Downloads folder")
            << "nofolder" << true << int(QMessageBox::Ok) << "Fehler" << downloadError
            << kFailedText << kFailedText << "Fehler beim Update-Download: " << QByteArray();
        // No at the continue question keeps the new file, restores the band and writes no failure
        // trace; %1 is filled with the installer path in native form.
        QTest::newRow("verified, not now")
            << "200" << true << int(QMessageBox::No) << "Updatevorgang fortsetzen?"
            << "Das Programm muss vor dem Updatevorgang beendet werden!\nBei Abbruch muss das "
               "Update später manuell gestartet werden. \n(siehe %1)"
            << kBusyText << kNormalText << "" << fresh;
        // Yes with a failing starter: a second error box carries the starter's message and the
        // band ends red.
        QTest::newRow("verified, start fails")
            << "startfails" << true << int(QMessageBox::Yes) << "Updatevorgang fortsetzen?"
            << "Das Programm muss vor dem Updatevorgang beendet werden!" << kBusyText << kFailedText
            << "Fehler beim Update-Download: Startfehler" << fresh;
    }
    void download() {
        QFETCH(QString, setup);
        QFETCH(bool, verifierAccepts);
        QFETCH(int, press);
        QFETCH(QString, boxTitle);
        QFETCH(QString, boxText);
        QFETCH(QString, bandAtBox);
        QFETCH(QString, bandAfter);
        QFETCH(QString, tracePrefix);
        QFETCH(QByteArray, kept);

        const QByteArray body = "MZ neue Installationsdatei";
        // Only the stranger row downloads from the untrusted server; every other row uses the
        // trusted one.
        WebServer* web = setup == "stranger" ? stranger.get() : server.get();
        // The broken row registers the route with brokenOff set; the 404 row registers none at
        // all.
        if (setup != "404")
            web->routes[kInstallerPath] = Answer{200, body, {}, setup == "broken"};
        // The older file is written before each download, except where the folder is removed to
        // make the download fail.
        if (setup == "nofolder")
            QVERIFY(QDir(downloads()).removeRecursively());
        else
            writeFile(installer(), "alte Installationsdatei");
        // Rows without verifierAccepts keep the real verifier that cleanup restored.
        if (verifierAccepts)
            setInstallerVerifier([this](const QString& path, QString*) {
                verified.append(path);
                return true;
            });
        if (setup == "startfails")
            setInstallerStarter([this](const QString& program, QString* error) {
                started.append(program);
                *error = "Startfehler";
                return false;
            });

        MainWindow w;
        w.show();
        // The first box gets the row's button, a following error box Ok.
        Boxes boxes(&w, {QMessageBox::StandardButton(press), QMessageBox::Ok});
        w.fctDownloadInstall_update(urlOf(*web, kInstallerPath));
        QVERIFY(checkEnds(w));

        QVERIFY(!boxes.seen.isEmpty());
        const Box& box = boxes.seen[0];
        QCOMPARE(box.title, boxTitle);
        // Only the continue question carries the path, filled in here so the prefix comparison can
        // match.
        if (boxText.contains("%1"))
            boxText = boxText.arg(QDir::toNativeSeparators(installer()));
        QVERIFY2(box.text.startsWith(boxText), qPrintable(box.text));
        QVERIFY(box.ownedByWindow);
        QCOMPARE(box.bandText, bandAtBox);
        QCOMPARE(band(w), bandAfter);
        // The expected style follows the final band text: normal, failed, or otherwise busy.
        QCOMPARE(bandStyle(w), bandAfter == kNormalText   ? kNormalStyle
                               : bandAfter == kFailedText ? kFailedStyle
                                                          : kBusyStyle);
        if (!tracePrefix.isEmpty())
            QVERIFY2(traced(tracePrefix), qPrintable(traces->lines().join('\n')));
        if (boxTitle == "Fehler") {
            QCOMPARE(box.icon, QMessageBox::Critical);
            QCOMPARE(box.buttons, QMessageBox::Ok);
        } else {
            QCOMPARE(box.icon, QMessageBox::Question);
            QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(box.defaultButton, QMessageBox::Yes);
            // The verifier ran exactly once, on the installer path.
            QCOMPARE(verified, QStringList{installer()});
        }
        // For download errors, the part after the first ': ' (e.g. 'Startfehler') must appear in
        // the trace after the fixed lead-in.
        if (box.text.startsWith("Beim Herunterladen")) {
            // The error text in the box is the one traced.
            const QString error = box.text.mid(box.text.indexOf(": ") + 2);
            QVERIFY(traces->contains("Fehler beim Update-Download: " + error));
        }
        if (setup == "startfails") {
            QCOMPARE(boxes.seen.size(), 2);
            QCOMPARE(boxes.seen[1].text, QStringLiteral("Beim Herunterladen des Updates ist ein "
                                                        "Fehler aufgetreten: Startfehler"));
            QCOMPARE(started, QStringList{installer()});
            // silent_quit stays unset after a failed start, unlike the successful start in
            // verifiedInstallerStartsAndProgramEnds.
            QVERIFY(!w.silent_quit);
        } else {
            QCOMPARE(boxes.seen.size(), 1);
            QVERIFY(started.isEmpty());
        }
        // No row closes the window.
        QVERIFY(w.isVisible());

        // A null kept means the location must be empty; otherwise its bytes must equal the old or
        // the new file.
        if (kept.isNull()) {
            QVERIFY(!QFile::exists(installer()));
        } else {
            QFile file(installer());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), kept);
        }
        // The untrusted server never received the request.
        if (setup == "stranger")
            QVERIFY(stranger->requested.isEmpty());
    }

    // The check at start waits on a server that takes the connection and never answers.
    // Meanwhile a click on a set row, queued the way the window system delivers it, is
    // handled at once, and not only when the check gives up.
    void clickHandledWhileServerIsSilent() {
        // Plain TCP listener that accepts and never writes, so the program's request waits until
        // the program gives up by itself.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> held; // kept open, never read, never answered
        connect(&silent, &QTcpServer::newConnection, this, [&]() {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held.append(socket);
        });
        // Aims the update host at the silent listener in host:port form.
        qputenv(UPDATE_HOST_VARIABLE, "127.0.0.1:" + QByteArray::number(silent.serverPort()));
        // Two backup rows, so row 1 of the table is a known entry whose id the click must put into
        // txtId.
        ensure_database_exists();
        qint64 second = 0;
        {
            DbConnection db(app_paths::get_db_path());
            const QString insert = "INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                                   "b_aenderungdat) VALUES (?, 'Voll', '', 'x')";
            db.exec(insert, {"Erste"});
            db.exec(insert, {"Zweite"});
            // Row id of 'Zweite', the value txtId must show after the click.
            second = db.lastInsertRowId();
        }

        MainWindow::startupUpdateCheck = true;
        MainWindow w;
        MainWindow::startupUpdateCheck = false;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* table = w.findChild<QTableWidget*>("tableWidgetSicherungen");
        auto* txtId = w.findChild<QLineEdit*>("txtId");
        QCOMPARE(table->item(1, 0)->text(), QStringLiteral("Zweite"));
        // Centre of row 1, column 0, in viewport coordinates.
        const QPoint cell = table->visualRect(table->model()->index(1, 0)).center();
        // An empty answer list rejects any box, and the test expects none.
        Boxes boxes(&w, {});

        bool clicked = false;
        bool handledWhileWaiting = false;
        runEventLoopUntil(
            [&]() {
                // Clicks once, only after the silent listener holds the connection and the check
                // still runs, so the click lands while the program waits.
                if (!clicked && !held.isEmpty() && w.updateCheckRunning()) {
                    clicked = true;
                    QWindow* window = w.windowHandle();
                    const QPointF local = table->viewport()->mapTo(&w, cell);
                    const QPointF global = table->viewport()->mapToGlobal(cell);
                    // Asynchronous delivery queues press and release the way real window-system
                    // input arrives, so they are handled only if the event loop keeps running
                    // during the wait.
                    QWindowSystemInterface::handleMouseEvent<
                        QWindowSystemInterface::AsynchronousDelivery>(
                        window, local, global, Qt::LeftButton, Qt::LeftButton,
                        QEvent::MouseButtonPress);
                    QWindowSystemInterface::handleMouseEvent<
                        QWindowSystemInterface::AsynchronousDelivery>(window, local, global,
                                                                      Qt::NoButton, Qt::LeftButton,
                                                                      QEvent::MouseButtonRelease);
                }
                // Becomes true only if txtId shows the row's id while the check is still running.
                if (clicked && !handledWhileWaiting && txtId->text() == QString::number(second))
                    handledWhileWaiting = w.updateCheckRunning();
                // The loop ends once the click is sent and the check has given up; 30 s bounds the
                // wait.
                return clicked && !w.updateCheckRunning();
            },
            30000);

        QVERIFY(clicked);
        QVERIFY(handledWhileWaiting);
        QCOMPARE(txtId->text(), QString::number(second));
        QVERIFY(traced("Update-Check fehlgeschlagen: "));
        QVERIFY(boxes.seen.isEmpty()); // at start a failed request shows nothing
        // The held sockets have no parent, so they are deleted here.
        qDeleteAll(held);
    }

    // A verified installer: Yes starts it and the program ends without the exit question.
    void verifiedInstallerStartsAndProgramEnds() {
        // The explicit length keeps the bytes after the embedded NUL, which the plain C-string
        // constructor would drop.
        const QByteArray body("MZ\x90\0\3 neue Installationsdatei", 27);
        server->routes[kInstallerPath] = Answer{200, body, {}, false};
        setInstallerVerifier([this](const QString& path, QString*) {
            verified.append(path);
            return !started.contains(path); // checked before it is started
        });
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Yes answers the continue question; No would answer an exit question, which must not
        // appear, as the count of one box confirms.
        Boxes boxes(&w, {QMessageBox::Yes, QMessageBox::No});
        // Queued to run inside the loop below, since the program's quit ends that loop, which then
        // returns 0.
        QTimer::singleShot(0, &w,
                           [&]() { w.fctDownloadInstall_update(urlOf(*server, kInstallerPath)); });
        // The predicate never holds, so only the application quitting ends the loop before the 20
        // s limit.
        const int code = runEventLoopUntil([]() { return false; }, 20000);

        QCOMPARE(code, 0); // the application quit by itself
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Updatevorgang fortsetzen?"));
        QCOMPARE(boxes.seen[0].text,
                 "Das Programm muss vor dem Updatevorgang beendet werden!\nBei Abbruch muss das "
                 "Update später manuell gestartet werden. \n(siehe " +
                     QDir::toNativeSeparators(installer()) + ")");
        QCOMPARE(verified, QStringList{installer()});
        QCOMPARE(started, QStringList{installer()});
        // silent_quit set and the window hidden: the program ended without asking.
        QVERIFY(w.silent_quit);
        QVERIFY(!w.isVisible());
        QFile file(installer());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file at the download location is the served body byte for byte.
        QCOMPARE(file.readAll(), body);
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
