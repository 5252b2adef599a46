// Version logic without network: comparison, version file decoding, the two settings,
// the installer check and the installer start.

#include "const.h"
#include "testsupport.h"
#include "version_check.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace version_check;

// Qt Test data-driven checks of the version_check functions: each X_data slot fills a table of
// named columns, and slot X runs once per row, fetching the same names with the same types, so a
// column renamed in one must be renamed in the other.
class TestVersionCheck : public QObject {
    Q_OBJECT

private slots:
    void comparison_data() {
        QTest::addColumn<QString>("newest");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("valid");

        // AKTVERS is the build's own version; the rows assume it is 1.0.250429, so "later build"
        // is newer only because 250501 > 250429, and "extra zero component" only equals it for
        // that value.
        const QString cur = QString::fromUtf8(AKTVERS);
        QTest::newRow("same") << cur << cur << false << true;
        QTest::newRow("later build") << "1.0.250501" << cur << true << true;
        QTest::newRow("earlier build") << "1.0.250428" << cur << false << true;
        // Components compare as numbers, not text: 9 < 250429, so "1.0.9" is older even though the
        // character '9' sorts after '2'.
        QTest::newRow("shorter number is smaller") << "1.0.9" << cur << false << true;
        QTest::newRow("minor beats build") << "1.1.0" << cur << true << true;
        QTest::newRow("major beats all") << "2" << cur << true << true;
        QTest::newRow("older major") << "0.9.999999" << cur << false << true;
        // Here 10 > 9 numerically, while a plain string comparison would put "1.10" before "1.9".
        QTest::newRow("two digit minor") << "1.10.0"
                                         << "1.9.0" << true << true;
        // Leading zeros are accepted and ignored: 01.00.0250429 reads as 1.0.250429, equal to the
        // current version, so valid but not newer.
        QTest::newRow("leading zeros") << "01.00.0250429" << cur << false << true;
        QTest::newRow("leading zeros newer") << "1.0.0250430" << cur << true << true;
        // A missing trailing component counts as 0, so 1.0 equals 1.0.0; likewise 1.0.250429.0
        // equals 1.0.250429 while 1.0.250429.1 is newer.
        QTest::newRow("missing component is 0") << "1.0"
                                                << "1.0.0" << false << true;
        QTest::newRow("extra zero component") << "1.0.250429.0" << cur << false << true;
        QTest::newRow("extra component") << "1.0.250429.1" << cur << true << true;
        // A 23-digit component exceeds 64 bits, yet it must still beat 250429 and equal itself, so
        // the comparison cannot depend on parsing each component into a fixed-size integer.
        QTest::newRow("beyond 64 bits") << "1.0.99999999999999999999999" << cur << true << true;
        QTest::newRow("beyond 64 bits, same") << "1.0.99999999999999999999999"
                                              << "1.0.99999999999999999999999" << false << true;

        // From here every row is invalid: the result is false with a non-empty error even where
        // the digits would be newer, as in "bom, later", so malformed input never reports an
        // update.
        QTest::newRow("byte-order mark") << QString(QChar(0xFEFF)) + cur << cur << false << false;
        QTest::newRow("bom, later")
            << QString(QChar(0xFEFF)) + "1.0.250501" << cur << false << false;
        QTest::newRow("empty") << "" << cur << false << false;
        QTest::newRow("text") << "neu" << cur << false << false;
        QTest::newRow("prefix v") << "v1.0.250501" << cur << false << false;
        QTest::newRow("suffix") << "1.0.250501-beta" << cur << false << false;
        QTest::newRow("inner blank") << "1.0. 250501" << cur << false << false;
        // isNewerVersion does no trimming; a trailing line break is rejected here and is stripped
        // only by versionFromBody.
        QTest::newRow("line break kept") << "1.0.250501\n" << cur << false << false;
        QTest::newRow("empty component") << "1..250501" << cur << false << false;
        QTest::newRow("trailing dot") << "1.0.250501." << cur << false << false;
        QTest::newRow("leading dot") << ".1.0" << cur << false << false;
        QTest::newRow("sign") << "+2.0.0" << cur << false << false;
        // Only ASCII digits count; Arabic-Indic digits are refused although Unicode classes them
        // as digits.
        QTest::newRow("non-ASCII digits")
            << QString::fromUtf8("1.0.٢٥٠٥٠١") << cur << false << false;
        // A page of markup delivered in place of the version file is refused rather than compared.
        QTest::newRow("html page")
            << "<html><body>Anmeldung</body></html>" << cur << false << false;
    }
    // The valid column is checked through the error string being empty, and a refusal must begin
    // with the fixed German prefix, so rewording that message breaks this slot.
    void comparison() {
        QFETCH(QString, newest);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QFETCH(bool, valid);
        QString error;
        QCOMPARE(isNewerVersion(newest, current, &error), newer);
        QCOMPARE(error.isEmpty(), valid);
        if (!valid)
            QVERIFY2(error.startsWith("Ungültige Versionsangabe \""), qPrintable(error));
    }

    void invalidTextIsShownVisibly() {
        QString error;
        QVERIFY(!isNewerVersion(QString(QChar(0xFEFF)) + "1.0", "1.0", &error));
        QCOMPARE(error, QStringLiteral("Ungültige Versionsangabe \"\\ufeff1.0\""));
        error.clear();
        QVERIFY(!isNewerVersion(QString(500, 'x'), "1.0", &error));
        QVERIFY(error.size() < 80);
    }

    // versionFromBody turns the downloaded bytes into text: strict UTF-8, surrounding blanks and
    // line breaks trimmed, anything else kept.
    void versionFile_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("decoded");
        QTest::addColumn<QString>("version");
        QTest::newRow("plain") << QByteArray("1.0.250501") << true << "1.0.250501";
        QTest::newRow("line break") << QByteArray("1.0.250429\n") << true << "1.0.250429";
        QTest::newRow("windows line break, blanks")
            << QByteArray(" \t1.0.250429\r\n\r\n") << true << "1.0.250429";
        // The three UTF-8 BOM bytes decode to U+FEFF and are kept, so the text decodes fine here
        // and is then refused by isNewerVersion (row "byte-order mark").
        QTest::newRow("byte-order mark stays") << QByteArray("\xEF\xBB\xBF"
                                                             "1.0.250429\n")
                                               << true << QString(QChar(0xFEFF)) + "1.0.250429";
        // An empty body decodes to an empty string with success; it is refused later, in the
        // comparison ("empty" row).
        QTest::newRow("empty") << QByteArray() << true << "";
        // Bytes that are not valid UTF-8 give an empty optional: 0xE9 alone is not a UTF-8
        // sequence, and 0xC3 at the end starts a two-byte sequence that is cut off.
        QTest::newRow("latin-1 byte") << QByteArray("1.0.25042\xE9") << false << "";
        QTest::newRow("cut sequence") << QByteArray("1.0.250429\xC3") << false << "";
        // The explicit length 8 keeps the embedded NUL bytes, which the C-string constructor would
        // stop at.
        QTest::newRow("utf-16") << QByteArray("\xFF\xFE"
                                              "1\0.\0"
                                              "0\0",
                                              8)
                                << false << "";
    }
    // On a failed decode only the presence of an error is checked, not its wording.
    void versionFile() {
        QFETCH(QByteArray, body);
        QFETCH(bool, decoded);
        QFETCH(QString, version);
        QString error;
        const auto text = versionFromBody(body, &error);
        QCOMPARE(text.has_value(), decoded);
        if (decoded)
            QCOMPARE(*text, version);
        else
            QVERIFY(!error.isEmpty());
    }

    // updateServer turns the MOVRA9_UPDATE_HOST setting into an https URL; it accepts only a host
    // name or address, optionally with a port.
    void updateHostSetting_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("url"); // empty: refused
        // Unset and whitespace-only settings both fall back to DEFAULT_UPDATE_HOST.
        QTest::newRow("unset") << "" << QStringLiteral("https://") + DEFAULT_UPDATE_HOST;
        QTest::newRow("blank") << "  " << QStringLiteral("https://") + DEFAULT_UPDATE_HOST;
        QTest::newRow("name") << "updates.example.org"
                              << "https://updates.example.org";
        QTest::newRow("name and port") << "updates.example.org:8443"
                                       << "https://updates.example.org:8443";
        QTest::newRow("loopback with port") << "127.0.0.1:9"
                                            << "https://127.0.0.1:9";
        QTest::newRow("ipv6 with port") << "[::1]:8443"
                                        << "https://[::1]:8443";
        // Refused rows: a scheme, a path, user info, a non-numeric port, a port outside 1 to
        // 65535, and a blank inside the name.
        QTest::newRow("scheme") << "https://updates.example.org"
                                << "";
        QTest::newRow("path") << "updates.example.org/x"
                              << "";
        QTest::newRow("user") << "me@updates.example.org"
                              << "";
        QTest::newRow("bad port") << "updates.example.org:https"
                                  << "";
        QTest::newRow("port too big") << "updates.example.org:70000"
                                      << "";
        QTest::newRow("port 0") << "updates.example.org:0"
                                << "";
        QTest::newRow("blank inside") << "updates example.org"
                                      << "";
    }
    // A refused setting gives an invalid QUrl plus an error naming the setting; an accepted one
    // yields three URLs, each the server with a fixed path appended.
    void updateHostSetting() {
        QFETCH(QString, setting);
        QFETCH(QString, url);
        QString error;
        const QUrl server = updateServer(setting, &error);
        if (url.isEmpty()) {
            QVERIFY(!server.isValid());
            QVERIFY2(error.startsWith("Ungültige Einstellung MOVRA9_UPDATE_HOST: "),
                     qPrintable(error));
            return;
        }
        QVERIFY(error.isEmpty());
        QCOMPARE(server.toString(), url);
        QCOMPARE(versionFileUrl(server).toString(),
                 url + "/software/movra9/downloads/movra9_version.txt");
        QCOMPARE(installerUrl(server).toString(),
                 url + "/software/movra9/downloads/movra9_update.exe");
        QCOMPARE(downloadPageUrl(server).toString(),
                 url + "/software/movra9/index.php?aw=139hb01.php");
    }

    // probeHost accepts only dotted IPv4 with exactly four octets of 0 to 255 and no leading
    // zeros; an unset value falls back to DEFAULT_PROBE_HOST.
    void probeHostSetting_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::newRow("unset") << "" << QString::fromLatin1(DEFAULT_PROBE_HOST);
        QTest::newRow("loopback") << "127.0.0.1"
                                  << "127.0.0.1";
        QTest::newRow("resolver") << "9.9.9.9"
                                  << "9.9.9.9";
        QTest::newRow("edges") << "0.255.0.255"
                               << "0.255.0.255";
        QTest::newRow("name") << "dns.example.org"
                              << "";
        QTest::newRow("ipv6") << "::1"
                              << "";
        QTest::newRow("three parts") << "127.0.1"
                                     << "";
        QTest::newRow("octet too big") << "127.0.0.256"
                                       << "";
        // "010" is refused even though the value 10 is in range, because of its leading zero.
        QTest::newRow("leading zero") << "127.0.0.010"
                                      << "";
        QTest::newRow("with port") << "127.0.0.1:53"
                                   << "";
        QTest::newRow("empty part") << "127..0.1"
                                    << "";
    }
    void probeHostSetting() {
        QFETCH(QString, setting);
        QFETCH(QString, host);
        QString error;
        // Host and error exclude each other: exactly one of them comes back non-empty.
        QCOMPARE(probeHost(setting, &error), host);
        QCOMPARE(error.isEmpty(), !host.isEmpty());
    }

    // installsByDownload takes the system name as a string, so every route can be tested on any
    // machine; only "Windows" goes by download.
    void installerRoute_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<bool>("download");
        QTest::newRow("Windows") << "Windows" << true;
        QTest::newRow("Linux") << "Linux" << false;
        QTest::newRow("Darwin") << "Darwin" << false;
        QTest::newRow("other") << "FreeBSD" << false;
    }
    void installerRoute() {
        QFETCH(QString, os);
        QFETCH(bool, download);
        QCOMPARE(installsByDownload(os), download);
    }

    // downloadPath works only on the home path it is given, so no real home folder is involved.
    void downloadLocation() {
        QCOMPARE(downloadPath("/home/anna"),
                 QStringLiteral("/home/anna/Downloads/movra9_update.exe"));
    }

    // Where the signature cannot be checked, nothing passes: not an empty file, not a
    // file that claims to be for Windows, not with an empty signer.
    void verifierFailsClosedWhereItCannotCheck_data() {
        // Each row expects verifyInstaller to return false and set an error.
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("signer");
        QTest::newRow("Linux") << "Linux" << installerSigner();
        QTest::newRow("Darwin") << "Darwin" << installerSigner();
        QTest::newRow("Windows, empty signer") << "Windows" << QString();
#ifndef Q_OS_WIN
        // On a non-Windows build even "Windows" with the real signer must fail, because the check
        // cannot run here; a Windows build omits the row since there the real verification
        // applies.
        QTest::newRow("Windows name on another system") << "Windows" << installerSigner();
#endif
    }
    void verifierFailsClosedWhereItCannotCheck() {
        QFETCH(QString, os);
        QFETCH(QString, signer);
        QTemporaryDir dir;
        const QString file = dir.filePath("movra9_update.exe");
        // The four bytes begin with "MZ", the start of a Windows executable, so the file claims to
        // be one but carries no signature.
        writeFile(file, QByteArray("MZ\x90\0", 4));
        QString error;
        QVERIFY(!verifyInstaller(file, os, signer, &error));
        QVERIFY(!error.isEmpty());
    }

    // checkInstaller calls a replaceable verifier, by default the real one; setInstallerVerifier
    // swaps it in global state, so the slot resets it with {} to keep later slots from passing
    // every installer.
    void verifierSeam() {
        QVERIFY(!installerSigner().isEmpty());
        QString error;
        QVERIFY(!checkInstaller("/nonexistent/movra9_update.exe", &error)); // the real check
        QString seen;
        setInstallerVerifier([&](const QString& path, QString*) {
            seen = path;
            return true;
        });
        QVERIFY(checkInstaller("/x/movra9_update.exe", &error));
        QCOMPARE(seen, QStringLiteral("/x/movra9_update.exe"));
        // An empty function restores the real check, as the same path now failing shows.
        setInstallerVerifier({});
        error.clear();
        QVERIFY(!checkInstaller("/x/movra9_update.exe", &error));
        QVERIFY(!error.isEmpty());
    }

    // The real start reports a file that cannot run instead of pretending it started.
    void realStartReportsFailure() {
        // Both a missing file and an existing file with plain text as content must return false
        // with an error.
        QTemporaryDir dir;
        QString error;
        QVERIFY(!startInstaller(dir.filePath("missing.exe"), &error));
        QVERIFY(!error.isEmpty());
        const QString notExecutable = dir.filePath("movra9_update.exe");
        writeFile(notExecutable, "not a program");
        error.clear();
        QVERIFY(!startInstaller(notExecutable, &error));
        QVERIFY(!error.isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, since no widget is used here.
QTEST_GUILESS_MAIN(TestVersionCheck)
#include "tst_version_check.moc"
