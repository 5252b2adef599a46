// How a run names its folders and reports its length.

#include "run_folder.h"
#include "timefmt.h"

#include <QTest>

class TestRunFormat : public QObject {
    Q_OBJECT

    static LocalTime at(int y, int mo, int d, int h, int mi, int s, int us) {
        // Converts calendar values into struct tm form: the year as years since 1900 and the month
        // counted from 0.
        LocalTime t;
        t.tm.tm_year = y - 1900;
        t.tm.tm_mon = mo - 1;
        t.tm.tm_mday = d;
        t.tm.tm_hour = h;
        t.tm.tm_min = mi;
        t.tm.tm_sec = s;
        t.usec = us;
        return t;
    }

private slots:
    void duration_data() {
        QTest::addColumn<qlonglong>("micros");
        QTest::addColumn<QString>("expected");
        // Seconds show two digits and one decimal after a comma, truncated rather than rounded:
        // 0.46 s gives 00,4 and 59.999999 s gives 59,9. Minutes appear from one minute on, and
        // hours appear from one hour on, together with 00 minutes.
        QTest::newRow("7.34 s") << 7340000LL << "07,3 Sekunden";
        QTest::newRow("0.46 s") << 460000LL << "00,4 Sekunden";
        QTest::newRow("zero") << 0LL << "00,0 Sekunden";
        QTest::newRow("just under a minute") << 59999999LL << "59,9 Sekunden";
        QTest::newRow("2 min 5.5 s") << 125500000LL << "02Minuten 05,5 Sekunden";
        QTest::newRow("exactly one hour") << 3600000000LL << "01Stunden 00Minuten 00,0 Sekunden";
        QTest::newRow("1 h 2 min 5.0 s") << 3725000000LL << "01Stunden 02Minuten 05,0 Sekunden";
        // Hours are not limited to two digits.
        QTest::newRow("100 hours") << 360000000000LL << "100Stunden 00Minuten 00,0 Sekunden";
        // A negative length, such as after the clock was set back, is shown as zero.
        QTest::newRow("clock set back") << -5000000LL << "00,0 Sekunden";
    }
    void duration() {
        QFETCH(qlonglong, micros);
        QFETCH(QString, expected);
        QCOMPARE(formatDauer(micros), expected);
    }

    void durationBetweenWallClockTimes() {
        // 2.3 s must read 02,3 (a binary fraction would make it 02,2).
        QCOMPARE(formatDauer(microsecondsBetween(at(2026, 12, 31, 23, 59, 58, 900000),
                                                 at(2027, 1, 1, 0, 0, 1, 200000))),
                 QStringLiteral("02,3 Sekunden"));
        // An end before the start gives a negative result. One day back is -86400 s, which is
        // -86400000000 µs.
        QCOMPARE(microsecondsBetween(at(2026, 3, 1, 10, 0, 0, 0), at(2026, 2, 28, 10, 0, 0, 0)),
                 -86400000000LL);
    }

    void runFolderNames() {
        const LocalTime t = at(2026, 5, 4, 14, 3, 7, 120);
        QCOMPARE(formatLocal(t, "%Y-%m-%d_%H-%M-%S_VollSicherung"),
                 QStringLiteral("2026-05-04_14-03-07_VollSicherung"));
        QCOMPARE(formatLocal(t, "%Y-%m-%d_%H-%M-%S_ZuwachsSicherung"),
                 QStringLiteral("2026-05-04_14-03-07_ZuwachsSicherung"));
        // 120 microseconds are printed as .000120.
        QCOMPARE(formatStamp(t), QStringLiteral("2026-05-04 14:03:07.000120"));
        QCOMPARE(formatStamp(at(2026, 5, 4, 14, 3, 7, 0)), QStringLiteral("2026-05-04 14:03:07"));
    }

    void destination_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        // The result joins the target, the run name and the last component of the normalised
        // source. The root, or a path made only of parents, adds nothing after the run folder.
        QTest::newRow("plain") << "/home/u/Bilder"
                               << "/t/R/Bilder";
        QTest::newRow("trailing separator") << "/home/u/Bilder/"
                                            << "/t/R/Bilder";
        QTest::newRow("repeated separators and dots") << "/home//u/./Bilder/../Musik"
                                                      << "/t/R/Musik";
        // /home/u/Bilder/.. normalises to /home/u, so the folder is named u.
        QTest::newRow("parent at the end") << "/home/u/Bilder/.."
                                           << "/t/R/u";
        QTest::newRow("root") << "/"
                              << "/t/R";
        QTest::newRow("relative") << "daten/texte"
                                  << "/t/R/texte";
        QTest::newRow("only parents") << "../.."
                                      << "/t/R";
    }
    void destination() {
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QCOMPARE(runDestination("/t", "R", source), expected);
    }
};

QTEST_GUILESS_MAIN(TestRunFormat)
#include "tst_run_format.moc"
