// The portable file layer (the only one on Windows and macOS), run here on Linux on real
// files and links: its walk and copy of one file, and the worker switched onto it.

#include "copyfixture.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <numeric>

#include <sys/socket.h>
#include <sys/un.h>

using namespace copy_engine;
using namespace copyfixture;
namespace fs = std::filesystem;

namespace {

bool makeSocket(const std::string& path) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as the whole array is
    // refused; with Linux's 108-byte sun_path, at most 107 characters fit.
    if (path.size() >= sizeof address.sun_path)
        return false;
    // The size plus one also copies the terminating NUL. The address was zero-filled above, so the
    // rest of sun_path stays zero.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A successful bind leaves a socket file at the path. Closing the descriptor afterwards drops
    // only the socket, not that file, so tests get a lasting non-regular entry.
    const bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

// The one temporary file in `dir` while a copy grows there, or "".
std::string temporaryIn(const std::string& dir) {
    // rfind at position 0 only matches at the start, so this is a prefix test. It returns the
    // first name in listing order that starts with the temporary prefix.
    for (const std::string& name : listing(dir))
        if (name.rfind(".movra9-", 0) == 0)
            return dir + "/" + name;
    return {};
}

// The result of stat is not checked. For a missing file the zero-initialised struct gives a time
// of 0 s and 0 ns, so a later comparison fails instead of reading garbage.
struct timespec mtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

} // namespace

// Every test here runs with the worker switched onto the portable layer. Most tests in the worker
// section hand shared scenario functions the portable hook setter, so the same checks run on this
// layer.
class TestCopyPortable : public QObject, TempFolders {
    Q_OBJECT

private slots:
    void init() {
        // The folders are opened first. If that fails, init returns before switching the layer.
        openFolders();
        if (QTest::currentTestFailed())
            return;
        FolderCopyThread::setPortableLayerForTests(true);
    }

    void cleanup() {
        // Switching back and clearing the hook keeps one test's switch or hook from leaking into
        // the next. Both happen before the folders are removed.
        FolderCopyThread::setPortableLayerForTests(false);
        portable::setAfterContentHook({});
        closeFolders();
    }

    // ---- Walk -------------------------------------------------------------------------

    void walkIsDepthFirstInListingOrderWithKinds() {
        // Each file gets its own relative path as content, so a mixed-up copy shows up as wrong
        // content.
        for (const char* f : {"r1", "r2", "A/a1", "A/B/b1", "A/C/c1", "A/C/D/d1", "E/e1"})
            QVERIFY(writeRaw(s + "/" + f, f));
        // Along with the plain files, the tree gets a raw-byte name, an empty folder and links of
        // each sort: to a folder, to a file, dangling, and to a FIFO. It also gets a FIFO and a
        // socket, so every entry kind appears.
        QVERIFY(writeRaw(s + "/E/n\xe9-\xff", "not UTF-8"));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/F/empty")));
        QVERIFY(::symlink("A", (s + "/linkToFolder").c_str()) == 0);
        QVERIFY(::symlink("r1", (s + "/linkToFile").c_str()) == 0);
        QVERIFY(::symlink("nowhere", (s + "/A/dangling").c_str()) == 0);
        QVERIFY(::mkfifo((s + "/A/fifo").c_str(), 0644) == 0);
        QVERIFY(::symlink("fifo", (s + "/A/linkToFifo").c_str()) == 0);
        QVERIFY(makeSocket(s + "/E/socket"));

        // Expected: a folder's own entries in listing order, then each subfolder in
        // listing order with everything below it; links to folders left out.
        Walked expected;
        // Builds the expected walk from lstat and stat. A folder's own non-folder entries come
        // first, in listing order, then the recursion goes into each subfolder in turn.
        std::function<void(const std::string&)> expect = [&](const std::string& rel) {
            const std::string full = rel.empty() ? s : s + "/" + rel;
            std::vector<std::string> subfolders;
            for (const std::string& name : listing(full)) {
                const std::string path = rel.empty() ? name : rel + "/" + name;
                struct stat own, target;
                QVERIFY(::lstat((s + "/" + path).c_str(), &own) == 0);
                const bool resolves = ::stat((s + "/" + path).c_str(), &target) == 0;
                // Real folders are only queued. They are walked after all of this folder's own
                // entries, which gives the depth-first order.
                if (S_ISDIR(own.st_mode)) {
                    subfolders.push_back(path);
                    continue;
                }
                // A link that resolves to a folder is left out entirely. It is neither followed
                // nor reported.
                if (S_ISLNK(own.st_mode) && resolves && S_ISDIR(target.st_mode))
                    continue;
                // A regular file is File. A FIFO or socket is Special. A dangling link or a link
                // to a regular file is Link. A link to anything else is Special; for example
                // A/linkToFifo is Special, while A/dangling is Link.
                const EntryKind kind = S_ISREG(own.st_mode)      ? EntryKind::File
                                       : !S_ISLNK(own.st_mode)   ? EntryKind::Special
                                       : !resolves               ? EntryKind::Link
                                       : S_ISREG(target.st_mode) ? EntryKind::Link
                                                                 : EntryKind::Special;
                expected.paths.push_back(path);
                expected.kinds.push_back(int(kind));
            }
            for (const auto& sub : subfolders)
                expect(sub);
        };
        expect("");
        // 13 = root 3 (r1, r2, linkToFile) + A 4 (a1, dangling, fifo, linkToFifo) + B, C, D one
        // each + E 3 (e1, the raw-byte name, socket). F adds nothing. This guards against a
        // trivially passing comparison.
        QCOMPARE(expected.paths.size(), std::size_t(13));

        const Walked got = walkPortable(s);
        QCOMPARE(names(got.paths), names(expected.paths));
        QCOMPARE(got.kinds, expected.kinds);
        // The walk reports a running count with each entry, so for 13 entries the counts must be
        // exactly 1, 2, …, 13.
        std::vector<std::size_t> oneToN(expected.paths.size());
        std::iota(oneToN.begin(), oneToN.end(), 1);
        QCOMPARE(got.counts, oneToN);

        // Entry for entry what the Linux walk finds.
        const Walked linux = walkLinux(s);
        QCOMPARE(names(got.paths), names(linux.paths));
        QCOMPARE(got.kinds, linux.kinds);
    }

    void walkOfTheSourceItself_data() {
        QTest::addColumn<QString>("source");
        // The path goes up out of the source folder and back through the link created next to it,
        // which points at the source. So the source is reached only through a link to a folder.
        QTest::newRow("a link to a folder") << QStringLiteral("/../link");
        // The source with extra trailing slashes must still yield plain relative paths.
        QTest::newRow("trailing slashes") << QStringLiteral("//");
    }

    void walkOfTheSourceItself() {
        QFETCH(QString, source);
        QVERIFY(writeRaw(s + "/plain.txt", "x"));
        QVERIFY(writeRaw(s + "/sub/y.txt", "y"));
        QVERIFY(::symlink(s.c_str(), (raw(dir->path()) + "/link").c_str()) == 0);
        const Walked walked = walkPortable(raw(src + source));
        // Paths are relative to the source as given, with no link name or stray slash prefix.
        QCOMPARE(names(walked.paths), names({"plain.txt", "sub/y.txt"}));
    }

    void walkLeavesOutExcludedFolders() {
        QVERIFY(writeRaw(s + "/a.txt", "a"));
        QVERIFY(writeRaw(s + "/ziel/old/a.txt", "old run"));
        QVERIFY(writeRaw(s + "/other/b.txt", "b"));
        TraceCapture traces;
        WalkRules rules;
        // One excluded folder is given with a trailing slash and the other does not exist. The
        // walk must still match the first and must not complain about the second.
        rules.excluded = {raw(src + QStringLiteral("/ziel/")), s + "/gibt-es-nicht"};
        std::vector<std::string> got = walkPortable(s, rules).paths;
        // Sorted because this test checks which entries appear, not their order.
        std::sort(got.begin(), got.end());
        QCOMPARE(names(got), names({"a.txt", "other/b.txt"}));
        // Exactly one trace line, naming the folder without its trailing slash. The nonexistent
        // exclusion yields no trace.
        QCOMPARE(traces.lines(), QStringList{QStringLiteral("Ordner ausgelassen: ") + src +
                                             QStringLiteral("/ziel")});
    }

    // ---- Copy one file ----------------------------------------------------------------

    void copyCarriesContentTimeAndMode_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("viaLink");
        QTest::newRow("empty") << 0 << 0644 << false;
        QTest::newRow("one byte, private") << 1 << 0600 << false;
        // 3 << 20 is 3145728, so the file has 3145745 bytes. The odd tail is not a multiple of a
        // typical buffer size. Mode 04751 checks that the set-uid bit survives the copy.
        QTest::newRow("3 MiB + 17, set-uid") << (3 << 20) + 17 << 04751 << false;
        // A source readable only by its owner must still be read fully.
        QTest::newRow("read-only") << 4096 << 0400 << false;
        // The source is reached through a relative link; the copy must hold the target's content
        // and mode.
        QTest::newRow("link to a file") << 5000 << 0640 << true;
    }

    void copyCarriesContentTimeAndMode() {
        QFETCH(int, size);
        QFETCH(int, mode);
        QFETCH(bool, viaLink);
        const std::string target = s + "/data.bin";
        const std::string content = randomBytes(std::size_t(size));
        QVERIFY(writeRaw(target, content, mode_t(mode)));
        // The first entry is the access time and the second the modification time. Only the
        // modification time, including its nanoseconds, is expected on the copy.
        const struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
        QVERIFY(::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0);
        std::string from = target;
        if (viaLink) {
            from = s + "/link";
            QVERIFY(::symlink("data.bin", from.c_str()) == 0);
        }
        QVERIFY(QDir().mkpath(dst));
        const std::string to = d + "/copy.bin";

        const EntryOutcome outcome = portable::copyFile(from, to);
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QVERIFY(!outcome.changed);
        QVERIFY(!outcome.error);
        struct stat st;
        // lstat instead of stat, so a link at the destination would be seen as a link rather than
        // followed.
        QVERIFY(::lstat(to.c_str(), &st) == 0);
        QVERIFY2(S_ISREG(st.st_mode), "a link to a file is copied as the file");
        QCOMPARE(st.st_mode & 07777, mode_t(mode));
        QCOMPARE(st.st_mtim.tv_sec, times[1].tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, times[1].tv_nsec);
        QVERIFY(readRaw(to) == content);
        // A listing holding only the final name shows that no temporary file was left behind.
        QCOMPARE(listing(d), std::vector<std::string>{"copy.bin"});
    }

    void olderFileStaysIntactUntilTheCopyIsComplete_data() {
        QTest::addColumn<bool>("older");
        QTest::newRow("older file") << true;
        QTest::newRow("no older file") << false;
    }

    void olderFileStaysIntactUntilTheCopyIsComplete() {
        QFETCH(bool, older);
        const std::string from = s + "/a.txt";
        const std::string to = d + "/a.txt";
        const std::string fresh = randomBytes(100000);
        QVERIFY(writeRaw(from, fresh, 0600));
        if (older)
            QVERIFY(writeRaw(to, "old content", 0644));
        else
            QVERIFY(QDir().mkpath(dst));

        bool looked = false;
        std::vector<std::string> seen;
        std::optional<std::string> during;
        std::string temp;
        // The hook runs after the content is written and before the file gets its final name. It
        // records what an observer of the destination folder sees at that moment.
        portable::setAfterContentHook([&] {
            looked = true;
            seen = listing(d);
            during = readRaw(to);
            temp = temporaryIn(d);
        });
        const EntryOutcome outcome = portable::copyFile(from, to);
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QVERIFY(looked);
        if (older)
            QCOMPARE(during.value_or("<missing>"), std::string("old content"));
        else
            QVERIFY2(!during, "the final name appeared before the copy was complete");
        QVERIFY2(!temp.empty(), "the copy grows under a temporary name");
        // With an older file the folder holds it plus the temporary file, 2 names; without one,
        // only the temporary file, 1 name.
        QCOMPARE(seen.size(), std::size_t(older ? 2 : 1));
        QCOMPARE(readRaw(to).value_or(""), fresh);
        QCOMPARE(listing(d), std::vector<std::string>{"a.txt"});
    }

    void failedCopyLeavesNothingHalfWritten_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("atDestination");
        QTest::newRow("rename fails over an older file")
            << QStringLiteral("rename fails") << ENOTDIR << true;
        QTest::newRow("final name taken by a folder")
            << QStringLiteral("folder in the way") << EISDIR << true;
    }

    void failedCopyLeavesNothingHalfWritten() {
        QFETCH(QString, fault);
        QFETCH(int, error);
        QFETCH(bool, atDestination);
        const std::string from = s + "/a.txt";
        const std::string to = d + "/a.txt";
        QVERIFY(writeRaw(from, randomBytes(50000)));
        const std::vector<std::string> expectedListing{"a.txt"};
        if (fault == QLatin1String("rename fails")) {
            QVERIFY(writeRaw(to, "old content"));
            // The temporary file turns into a folder, which cannot replace a file.
            portable::setAfterContentHook([this] {
                const std::string temp = temporaryIn(d);
                QVERIFY(!temp.empty());
                QVERIFY(::unlink(temp.c_str()) == 0);
                QVERIFY(::mkdir(temp.c_str(), 0755) == 0);
            });
        } else {
            // A folder with content sits at the final name, so the copy must fail with EISDIR
            // without touching keep.txt.
            QVERIFY(writeRaw(to + "/keep.txt", "keep"));
        }

        const EntryOutcome outcome = portable::copyFile(from, to);
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Failed));
        // The error must be reported in the generic (errno) category with the exact code, so the
        // two faults stay distinguishable.
        QCOMPARE(outcome.error, std::error_code(error, std::generic_category()));
        QCOMPARE(outcome.atDestination, atDestination);
        // The failure text is the error description, a colon and space, then the destination path
        // for destination faults or the source path otherwise.
        QCOMPARE(failureText(outcome.error, atDestination ? to : from),
                 errorDescription(error) + QStringLiteral(": ") +
                     QString::fromStdString(atDestination ? to : from));
        // Even after a failure, only the final name remains. The temporary entry is removed,
        // including the folder the hook put in its place.
        QCOMPARE(listing(d), expectedListing);
        if (fault == QLatin1String("rename fails"))
            QCOMPARE(readRaw(to).value_or(""), std::string("old content"));
        if (fault == QLatin1String("folder in the way"))
            QCOMPARE(readRaw(to + "/keep.txt").value_or(""), std::string("keep"));
    }

    void specialFilesAreNeverOpened() {
        QVERIFY(::mkfifo((s + "/fifo").c_str(), 0644) == 0);
        QVERIFY(::symlink("fifo", (s + "/linkToFifo").c_str()) == 0);
        QVERIFY(makeSocket(s + "/socket"));
        QVERIFY(QDir().mkpath(dst));
        // A FIFO, a link to a FIFO and a socket must all be classed NotRegular before any open.
        // Opening a FIFO for reading can block.
        for (const char* name : {"/fifo", "/linkToFifo", "/socket"}) {
            const EntryOutcome outcome = portable::copyFile(s + name, d + name);
            QCOMPARE(int(outcome.status), int(EntryOutcome::Status::NotRegular));
        }
        // No destination entry, not even a temporary one, is made for skipped special files.
        QVERIFY(listing(d).empty());
    }

    void sourceChangedWhileCopied_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("grows") << QStringLiteral("grows");
        QTest::newRow("touched, same size") << QStringLiteral("touched");
        QTest::newRow("removed") << QStringLiteral("removed");
    }

    // The hook alters the source after its content has been read. The copy still counts as Copied
    // but is flagged changed.
    void sourceChangedWhileCopied() {
        QFETCH(QString, change);
        const std::string file = s + "/log.txt";
        QVERIFY(writeRaw(file, "first line\n"));
        // The modification time ends in 5 ns. The "touched" case moves it to 6 ns at the same
        // size, so only the time reveals the change.
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 5}};
        QVERIFY(::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0);
        QVERIFY(QDir().mkpath(dst));
        portable::setAfterContentHook([&] {
            if (change == QLatin1String("grows")) {
                std::ofstream(file, std::ios::app) << "second line\n";
            } else if (change == QLatin1String("touched")) {
                const struct timespec later[2] = {{1000000000, 0}, {1234567890, 6}};
                ::utimensat(AT_FDCWD, file.c_str(), later, 0);
            } else {
                ::unlink(file.c_str());
            }
        });
        const EntryOutcome outcome = portable::copyFile(file, d + "/log.txt");
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QVERIFY(outcome.changed);
        // The destination holds the content as read, without the appended line or the effects of
        // removal.
        QCOMPARE(readRaw(d + "/log.txt").value_or(""), std::string("first line\n"));
        // The copy carries the time read before the change, 5 ns, not the 6 ns set by the hook.
        QCOMPARE(mtimeOf(d + "/log.txt").tv_nsec, 5L);
    }

    // ---- The worker on the portable layer ---------------------------------------------

    void signalsCountersAndMarking() {
        QVERIFY(writeRaw(s + "/a.txt", "a", 0640));
        QVERIFY(writeRaw(s + "/sub/b.txt", "b"));
        // The extended attribute marks the file as pending. After the run, both files must carry
        // "done".
        QVERIFY(setX(s + "/a.txt", "user.backup", "pending"));
        const Run run = runWorker(src, dst + QStringLiteral("/"), BackupMode::Voll);
        QVERIFY(run.ended);
        QCOMPARE(describe(run.events),
                 describe(scenario::signalsOfTwoFiles(dst, QStringLiteral("/"))));
        // Two files copied, so each counter rises by 2 over its starting value.
        QCOMPARE(copiedSum(), 5LL + 2);
        QCOMPARE(completedSum(), 7LL + 2);
        for (const char* f : {"/a.txt", "/sub/b.txt"})
            QCOMPARE(getX(s + f, "user.backup").value_or("-"), std::string("done"));
        QCOMPARE(names(tree(d)), names({"a.txt", "sub", "sub/b.txt"}));
        struct stat st;
        QVERIFY(::stat((d + "/a.txt").c_str(), &st) == 0);
        // The source mode 0640 is carried over by the worker as well, not only by copyFile.
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
    }

    // The data and checks come from shared scenario functions, so both layers run the same cases.
    void collectLabelsShowFirstAndTotal_data() { scenario::collectLabelsShowFirstAndTotalData(); }

    void collectLabelsShowFirstAndTotal() {
        QFETCH(int, mode);
        scenario::collectLabelsShowFirstAndTotal(mode, src, dst);
    }

    // Both layers, on the same tree, send the same signals and traces and leave the same
    // tree and counters behind.
    void workerMatchesTheLinuxLayer_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("voll") << int(BackupMode::Voll);
        QTest::newRow("zuwachs") << int(BackupMode::Zuwachs);
    }

    void workerMatchesTheLinuxLayer() {
        QFETCH(int, mode);
        for (const char* f : {"r1", "r2", "A/a1", "A/B/b1", "A/C/D/d1", "E/e1", "E/e2"})
            QVERIFY(writeRaw(s + "/" + f, f));
        QVERIFY(writeRaw(s + "/E/n\xe9-\xff", "not UTF-8"));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/F/empty")));
        QVERIFY(::symlink("A", (s + "/linkToFolder").c_str()) == 0);
        QVERIFY(::symlink("../r1", (s + "/E/linkToFile").c_str()) == 0);
        QVERIFY(::mkfifo((s + "/A/fifo").c_str(), 0644) == 0);
        QVERIFY(makeSocket(s + "/E/socket"));
        // Four files are marked pending (with a trailing newline) and four done. The markers are
        // set again on each pass because a run rewrites them.
        const auto setMarkers = [&] {
            for (const char* f : {"/r2", "/A/B/b1", "/E/e2", "/E/n\xe9-\xff"})
                QVERIFY(setX(s + f, "user.backup", "pending\n"));
            for (const char* f : {"/r1", "/A/a1", "/A/C/D/d1", "/E/e1"})
                QVERIFY(setX(s + f, "user.backup", "done"));
        };

        QStringList outcomes[2];
        QStringList traces[2];
        QStringList trees[2];
        long long sums[2][2];
        // Pass 0 uses the Linux layer and pass 1 the portable one, on the same source and with the
        // same starting state.
        for (int portableLayer = 0; portableLayer < 2; ++portableLayer) {
            FolderCopyThread::setPortableLayerForTests(portableLayer == 1);
            setMarkers();
            // The counters are reset before each pass so both passes start from the same values.
            config.copied_files_sum = 5;
            config.dateienkopiertgesamt = 7;
            // Each pass writes to its own folder, out0 or out1, so the second pass does not find
            // the first one's copies.
            const QString to = dir->path() + QStringLiteral("/out%1").arg(portableLayer);
            const Run run = runWorker(src, to, BackupMode(mode));
            QVERIFY(run.ended);
            // The destination path differs between passes, so it is replaced by a placeholder
            // before comparing.
            outcomes[portableLayer] =
                describe(run.events).replaceInStrings(to, QStringLiteral("<to>"));
            traces[portableLayer] = run.traces;
            trees[portableLayer] = names(tree(raw(to)));
            sums[portableLayer][0] = copiedSum();
            sums[portableLayer][1] = completedSum();
        }
        QCOMPARE(outcomes[1], outcomes[0]);
        QCOMPARE(traces[1], traces[0]);
        QCOMPARE(trees[1], trees[0]);
        QCOMPARE(sums[1][0], sums[0][0]);
        QCOMPARE(sums[1][1], sums[0][1]);
        // Voll copies 9 entries: the 8 regular files plus E/linkToFile, which is copied as a file.
        // The FIFO, the socket and the folder link are not counted. Zuwachs copies 4, the number
        // of pending markers.
        QCOMPARE(outcomes[1].last(), mode == int(BackupMode::Voll)
                                         ? QStringLiteral("label(9 Dateien aus diesem "
                                                          "Quellordner kopiert!)")
                                         : QStringLiteral("label(4 Dateien aus diesem "
                                                          "Quellordner kopiert!)"));
        // The link to r1 is copied as a file, so its content is r1's content, "r1".
        if (mode == int(BackupMode::Voll))
            QCOMPARE(readRaw(raw(dir->path()) + "/out1/E/linkToFile").value_or(""),
                     std::string("r1"));
    }

    void entryProblemsDoNotEndTheFolder_data() {
        scenario::entryProblemsDoNotEndTheFolderData();
    }

    void entryProblemsDoNotEndTheFolder() {
        QFETCH(QString, fault);
        scenario::entryProblemsDoNotEndTheFolder(fault, src, dst);
    }

    void danglingLinkIsCopiedAsLink() { scenario::danglingLinkIsCopiedAsLink(src, dst); }

    void fileGoneBeforeItsCopyIsSkipped() {
        // The portable hook setter is passed in so that the shared scenario injects its fault into
        // this layer's copy.
        scenario::fileGoneBeforeItsCopyIsSkipped(src, dst, &portable::setAfterContentHook);
    }

    void targetGoneEndsTheFolder() {
        scenario::targetGoneEndsTheFolder(src, dst, &portable::setAfterContentHook);
    }

    void missingSourceIsAnError_data() { scenario::missingSourceIsAnError_data(); }

    void missingSourceIsAnError() {
        QFETCH(QString, shape);
        scenario::missingSourceIsAnError(shape, src, dst);
    }

    void runFoldersOfTheSourceAsTargetAreLeftOut() {
        scenario::runFoldersOfTheSourceAsTargetAreLeftOut(src);
    }

    void stopTakesEffectBeforeTheNextFile() {
        scenario::stopTakesEffectBeforeTheNextFile(src, dst);
    }

    void fileChangedWhileCopied_data() { scenario::fileChangedWhileCopiedData(); }

    void fileChangedWhileCopied() {
        QFETCH(QString, change);
        scenario::fileChangedWhileCopied(change, src, dst, &portable::setAfterContentHook);
    }
};

// The test runs without a GUI application, since only QObject and signals are needed.
QTEST_GUILESS_MAIN(TestCopyPortable)
#include "tst_copy_portable.moc"
