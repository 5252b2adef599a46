// The copy engine and the folder copy worker, on real files, real extended attributes
// and real links in a temporary folder.

#include "config.h"
#include "copy_engine.h"
#include "copyfixture.h"
#include "folder_copy_thread.h"
#include "run_folder.h"
#include "testsupport.h"
#include "trace.h"
#include "unprivileged.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace copy_engine;
using namespace copyfixture;
namespace fs = std::filesystem;

// Exercises the copy engine and FolderCopyThread on real files, extended attributes and links
// inside the temporary folders that TempFolders provides. Small tests call single functions
// directly, such as selectForCopy, readMarkerAt, copyOneFile, markBackedUp and the error
// classifiers. Larger ones run a whole worker through runWorker and compare its signals, traces
// and copied tree, plus the counters read by copiedSum and completedSum. State shared between
// tests sits in static hooks on FileCopier and LinuxLayer, the global config.backup_mode and the
// marker-read switch, so cleanup and scope guards reset them. Tests that need an ordinary user
// hand the folders over with unprivileged::handOver and run their checks inside RUN_UNPRIVILEGED,
// whose lambda returns an empty string when every check holds.
class TestCopyEngine : public QObject, TempFolders {
    Q_OBJECT

private slots:
    void init() {
        openFolders();
        // Stops here when openFolders has already failed the test. The probe below removes its
        // attribute again, so no later listing or attribute check sees it.
        if (QTest::currentTestFailed())
            return;
        // Extended attributes in the user namespace are the subject of these tests.
        QVERIFY2(setX(s, "user.probe", "1") && ::removexattr(s.c_str(), "user.probe") == 0,
                 "the temporary folder's file system keeps no user attributes");
    }

    // The hooks are static and their lambdas can capture a finished test's locals, so they are
    // emptied before another test could call them. An empty function switches a hook off.
    void cleanup() {
        FileCopier::setAfterContentHook({});
        LinuxLayer::setBeforeMarkHook({});
        closeFolders();
    }

    // ---- Selection --------------------------------------------------------------------

    void selection_data() {
        // Rows cover how the marker text is matched: surrounding blanks and line ends are ignored,
        // while other case, extra words or an empty value do not count as pending. A full run
        // copies whatever the marker says.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QByteArray>("marker"); // null: no attribute
        QTest::addColumn<bool>("copied");
        // Modes travel as plain ints in the data column and are turned back with BackupMode(mode)
        // in selection.
        const int voll = int(BackupMode::Voll), zuwachs = int(BackupMode::Zuwachs);
        const QString linux = QStringLiteral("Linux");
        QTest::newRow("full, no marker") << voll << linux << QByteArray() << true;
        QTest::newRow("full, done") << voll << linux << QByteArray("done") << true;
        QTest::newRow("incremental, no marker") << zuwachs << linux << QByteArray() << false;
        QTest::newRow("incremental, pending") << zuwachs << linux << QByteArray("pending") << true;
        QTest::newRow("incremental, pending + line break")
            << zuwachs << linux << QByteArray("pending\n") << true;
        QTest::newRow("incremental, blanks around")
            << zuwachs << linux << QByteArray(" \tpending\r\n") << true;
        QTest::newRow("incremental, done") << zuwachs << linux << QByteArray("done") << false;
        QTest::newRow("incremental, other case")
            << zuwachs << linux << QByteArray("Pending") << false;
        QTest::newRow("incremental, more words")
            << zuwachs << linux << QByteArray("pending now") << false;
        // Unlike a null row, this row sets the attribute to an empty value, which still does not
        // count as pending.
        QTest::newRow("incremental, empty value") << zuwachs << linux << QByteArray("") << false;
        // Windows decides by the archive attribute, never by this attribute.
        QTest::newRow("Windows full") << voll << QStringLiteral("Windows") << QByteArray() << true;
        QTest::newRow("Windows incremental ignores the marker")
            << zuwachs << QStringLiteral("Windows") << QByteArray("pending") << false;
        // macOS keeps the marker in the same extended attribute.
        QTest::newRow("macOS incremental, pending")
            << zuwachs << QStringLiteral("Darwin") << QByteArray("pending") << true;
        QTest::newRow("macOS incremental, done")
            << zuwachs << QStringLiteral("Darwin") << QByteArray("done") << false;
    }

    void selection() {
        QFETCH(int, mode);
        QFETCH(QString, system);
        QFETCH(QByteArray, marker);
        QFETCH(bool, copied);
        // The file is made fresh for each row; a null marker leaves it with no user.backup
        // attribute at all.
        const std::string file = s + "/file.txt";
        QVERIFY(writeRaw(file, "content"));
        if (!marker.isNull())
            QVERIFY(setX(file, "user.backup", marker.toStdString()));
        // Only a Copy selection counts as copied. The system name is passed as a string, so the
        // same Linux file is judged as each named system would judge it.
        QCOMPARE(selectForCopy(BackupMode(mode), system.toStdString(), file.c_str()).selection ==
                     Selection::Copy,
                 copied);
    }

    // A kernel without getxattrat answers "no such call"; some sandboxes refuse calls they
    // do not know with "not permitted". Either way the marker is read through /proc, and
    // a pending file is neither skipped nor listed as unreadable.
    void markerReadWhereGetxattratIsRefused_data() {
        // The refusal becomes the errno the seccomp filter returns for getxattrat, so each row
        // triggers one of the two fallbacks.
        QTest::addColumn<int>("refusal");
        QTest::newRow("no such call") << ENOSYS;
        QTest::newRow("not permitted") << EPERM;
    }

    void markerReadWhereGetxattratIsRefused() {
#if defined(__x86_64__)
        QFETCH(int, refusal);
        // One pending and one done file, so the fallback must tell the two apart rather than just
        // answer one way.
        QVERIFY(writeRaw(s + "/p", "p"));
        QVERIFY(setX(s + "/p", "user.backup", "pending"));
        QVERIFY(writeRaw(s + "/d", "d"));
        QVERIFY(setX(s + "/d", "user.backup", "done"));
        // The folder descriptor is opened before the fork and inherited by the child, where
        // readMarkerAt reads relative to it.
        const int dirFd = ::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(dirFd >= 0);
        // A filter cannot be taken back: the reads run in a child of their own.
        const pid_t child = ::fork();
        // Only the child installs the filter, and it leaves with _exit so that no test framework
        // code or exit handlers run in it.
        if (child == 0) {
            // The filter loads the architecture and allows every call of another architecture. It
            // then loads the call number and answers call 464 with the row's errno, masked to the
            // 16 bits an errno return carries. All other calls are allowed.
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464 /* getxattrat */, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(refusal) & 0xFFFF)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            // std::size counts the seven instructions, so the program length follows the array.
            struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
            // Without extra privileges the kernel accepts a filter only after no_new_privs is set.
            // Exit status 2 marks a filter that could not be installed, kept apart from 1 for a
            // wrong marker.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(2);
            // "p" is read a second time after "d", so the fallback must keep working on later
            // calls and not only on the first refused one.
            const bool right = readMarkerAt(dirFd, "p").state == MarkerState::Pending &&
                               readMarkerAt(dirFd, "d").state == MarkerState::NotPending &&
                               readMarkerAt(dirFd, "p").state == MarkerState::Pending;
            ::_exit(right ? 0 : 1);
        }
        ::close(dirFd);
        int status = -1;
        // Waiting on this pid reaps exactly this child. A crash in the child fails WIFEXITED
        // instead of passing as some status.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QVERIFY2(WEXITSTATUS(status) != 2, "no seccomp filter could be installed");
        QCOMPARE(WEXITSTATUS(status), 0);
#else
        // The architecture check and the call number are x86-64 values, so other architectures
        // skip the test.
        QSKIP("the filter in this test is written for x86-64");
#endif
    }

    // Rows with the archive bit 0x20, alone or beside read-only 0x01, are pending; normal 0x80 or
    // read-only alone are not. The all-ones value of an unreadable file counts as not pending
    // although that bit is set in it.
    void archiveAttribute_data() {
        QTest::addColumn<quint32>("attributes");
        QTest::addColumn<bool>("pending");
        QTest::newRow("archive") << quint32(0x20) << true;
        QTest::newRow("archive + read-only") << quint32(0x21) << true;
        QTest::newRow("normal") << quint32(0x80) << false;
        QTest::newRow("read-only") << quint32(0x01) << false;
        QTest::newRow("unreadable") << quint32(0xFFFFFFFF) << false;
    }

    void archiveAttribute() {
        QFETCH(quint32, attributes);
        QFETCH(bool, pending);
        // archiveBitPending works only on the attribute word, so no file is needed.
        QCOMPARE(archiveBitPending(attributes), pending);
    }

    // ---- Walk -------------------------------------------------------------------------

    void walkIsDepthFirstInListingOrder() {
        // Ten files spread over nested folders, including G, which holds only a folder, and a
        // chain A/C/D three levels deep.
        for (const char* f :
             {"r1", "r2", "r3", "A/a1", "A/a2", "A/B/b1", "A/C/c1", "A/C/D/d1", "E/e1", "G/H/h1"})
            QVERIFY(writeRaw(s + "/" + f, f));
        // An empty folder adds no path to the walk.
        QVERIFY(QDir().mkpath(src + QStringLiteral("/F/empty")));
        // A link to a folder is neither followed nor listed; the expectation below skips every
        // link.
        QVERIFY(::symlink("A", (s + "/linkToFolder").c_str()) == 0);

        // Expected: a folder's own entries in listing order, then each subfolder in
        // listing order with everything below it.
        std::vector<std::string> expected;
        // The reference order is built from listing(), the order in which the folder is read, not
        // a sorted order. A folder's non-folder entries are added first, then each subfolder is
        // recursed into.
        std::function<void(const std::string&)> expect = [&](const std::string& rel) {
            const std::string full = rel.empty() ? s : s + "/" + rel;
            std::vector<std::string> subfolders;
            for (const std::string& name : listing(full)) {
                const std::string path = rel.empty() ? name : rel + "/" + name;
                struct stat st;
                // lstat rather than stat, so linkToFolder shows as a link and not as the folder A
                // it points to.
                QVERIFY(::lstat((s + "/" + path).c_str(), &st) == 0);
                if (S_ISDIR(st.st_mode))
                    subfolders.push_back(path);
                else if (!S_ISLNK(st.st_mode))
                    expected.push_back(path);
            }
            for (const auto& sub : subfolders)
                expect(sub);
        };
        expect("");
        // Guards the expectation itself: all ten files must have been found.
        QCOMPARE(expected.size(), std::size_t(10));

        const Walked walked = walkLinux(s);
        QCOMPARE(walked.paths, expected);
        std::vector<std::size_t> oneToTen(10);
        std::iota(oneToTen.begin(), oneToTen.end(), 1);
        // The walk's counts must come as 1, 2, … 10, one step per file found, ending with counted
        // at 10 and no problems.
        QCOMPARE(walked.counts, oneToTen);
        QCOMPARE(walked.counted, std::size_t(10));
        QVERIFY(walked.problems.isEmpty());
    }

    // ---- Copy one file ----------------------------------------------------------------

    void copyContent_data() {
        // Each of five file shapes is copied once through the kernel copy and once through the
        // read/write loop, ten rows in all.
        QTest::addColumn<bool>("kernel");
        QTest::addColumn<QString>("shape");
        for (bool kernel : {true, false}) {
            const char* way = kernel ? "kernel copy" : "read/write loop";
            for (const char* shape : {"empty", "one byte", "4 KiB", "3 MiB + 17", "sparse"})
                QTest::addRow("%s, %s", way, shape) << kernel << QString::fromLatin1(shape);
        }
    }

    void copyContent() {
        QFETCH(bool, kernel);
        QFETCH(QString, shape);
        const std::string from = s + "/data.bin";
        const std::string to = d + "/sub/data.bin";
        // 8 << 20 is 8 MiB, the sparse file's length.
        const off_t sparseSize = off_t(8) << 20;
        if (shape == QLatin1String("sparse")) {
            // Two 64 KiB blocks of random bytes at offsets 0 and 4 MiB, then truncation to 8 MiB,
            // leave holes between and after them.
            const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            const std::string block = randomBytes(65536);
            QVERIFY(::pwrite(fd, block.data(), block.size(), 0) == ssize_t(block.size()));
            QVERIFY(::pwrite(fd, block.data(), block.size(), off_t(4) << 20) ==
                    ssize_t(block.size()));
            QVERIFY(::ftruncate(fd, sparseSize) == 0);
            QVERIFY(::close(fd) == 0);
        } else {
            // The largest shape is 3 << 20 plus 17, that is 3,145,745 bytes.
            const std::size_t size = shape == QLatin1String("empty")      ? 0
                                     : shape == QLatin1String("one byte") ? 1
                                     : shape == QLatin1String("4 KiB")    ? 4096
                                                                          : (3u << 20) + 17;
            QVERIFY(writeRaw(from, randomBytes(size)));
        }
        FileCopier copier;
        copier.setKernelCopy(kernel);
        // The copier uses the row's copy path; changed false means the source did not change while
        // it was copied.
        const EntryOutcome outcome = copyOneFile(from, to, &copier);
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QVERIFY(!outcome.changed);
        // The whole contents must match byte for byte, also for the empty file.
        QVERIFY(readRaw(to) == readRaw(from));
        if (shape == QLatin1String("sparse")) {
            struct stat st;
            QVERIFY(::stat(to.c_str(), &st) == 0);
            QCOMPARE(st.st_size, sparseSize);
            // st_blocks counts 512-byte units. The data blocks take 128 KiB, so an allocation
            // under 1 MiB shows the copy kept the holes rather than writing 8 MiB of zeros.
            QVERIFY2(st.st_blocks * 512 < (off_t(1) << 20), "the holes were filled in");
        }
        // No temporary file may be left beside the copy.
        QVERIFY(!hasLeftovers(d));
    }

    // The unnamed temporary file is named by its descriptor where the kernel allows it,
    // else through /proc (kernels before 6.10); a named one where neither works.
    void olderFileStaysIntactUntilTheCopyIsComplete_data() {
        // Three ways to name the temporary copy, each with and without an older file at the
        // destination.
        QTest::addColumn<bool>("unnamed");
        QTest::addColumn<bool>("throughProc");
        QTest::addColumn<bool>("older");
        QTest::newRow("unnamed temporary, older file") << true << false << true;
        QTest::newRow("unnamed temporary, no older file") << true << false << false;
        QTest::newRow("unnamed through /proc, older file") << true << true << true;
        QTest::newRow("unnamed through /proc, no older file") << true << true << false;
        QTest::newRow("named temporary, older file") << false << false << true;
        QTest::newRow("named temporary, no older file") << false << false << false;
    }

    void olderFileStaysIntactUntilTheCopyIsComplete() {
        QFETCH(bool, unnamed);
        QFETCH(bool, throughProc);
        QFETCH(bool, older);
        const std::string from = s + "/a.txt";
        const std::string to = d + "/a.txt";
        const std::string fresh = randomBytes(100000);
        // The source mode 0600 differs from the older file's 0644, so the check below shows which
        // of the two modes the result takes.
        QVERIFY(writeRaw(from, fresh, 0600));
        if (older)
            QVERIFY(writeRaw(to, "old content", 0644));
        else
            QVERIFY(QDir().mkpath(dst));

        // The hook runs after all content is written and before the copy takes its final name. It
        // records that it ran, the destination listing and what the final name holds at that
        // moment.
        bool looked = false;
        std::vector<std::string> seen;
        std::optional<std::string> during;
        FileCopier::setAfterContentHook([&] {
            looked = true;
            seen = listing(d);
            during = readRaw(to);
        });
        FileCopier copier;
        copier.setUnnamedTemp(unnamed);
        copier.setLinkThroughProc(throughProc);
        const EntryOutcome outcome = copyOneFile(from, to, &copier);
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QVERIFY(looked);
        // During the copy the final name still shows the old content, or does not exist at all.
        if (older)
            QCOMPARE(during.value_or("<missing>"), std::string("old content"));
        else
            QVERIFY2(!during, "the final name appeared before the copy was complete");
        // While it grows, the copy has no name (or only a temporary one).
        const std::size_t visible = older ? 1 : 0;
        // For example, a named temporary beside an older file gives two names in the listing, the
        // old a.txt and the temporary; an unnamed one with no older file gives none.
        QCOMPARE(seen.size(), visible + (unnamed ? 0 : 1));

        QCOMPARE(readRaw(to).value_or(""), fresh);
        struct stat st;
        QVERIFY(::stat(to.c_str(), &st) == 0);
        // The mode comes from the source, not from the file the copy replaced.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        // After the copy only the final name remains.
        QCOMPARE(listing(d), std::vector<std::string>{"a.txt"});
    }

    // Three attributes, one holding a 3000-byte value, must all arrive. The marker is copied as it
    // stood, "pending".
    void severalAndLargeAttributesCarried() {
        const std::string from = s + "/a.txt";
        QVERIFY(writeRaw(from, "x"));
        QVERIFY(setX(from, "user.one", "1"));
        QVERIFY(setX(from, "user.big", std::string(3000, 'b')));
        QVERIFY(setX(from, "user.backup", "pending"));
        // copyOneFile is called without a copier, so it uses its default way of copying.
        const EntryOutcome outcome = copyOneFile(from, d + "/a.txt");
        QCOMPARE(int(outcome.status), int(EntryOutcome::Status::Copied));
        QCOMPARE(getX(d + "/a.txt", "user.one").value_or("-"), std::string("1"));
        QCOMPARE(getX(d + "/a.txt", "user.big").value_or("-"), std::string(3000, 'b'));
        QCOMPARE(getX(d + "/a.txt", "user.backup").value_or("-"), std::string("pending"));
    }

    // ---- Marking ----------------------------------------------------------------------

    void markingOnLinuxWritesDone() {
        // A trailing line break still reads as pending, and marking replaces the whole value with
        // exactly "done".
        const std::string file = s + "/a.txt";
        QVERIFY(writeRaw(file, "x"));
        QVERIFY(setX(file, "user.backup", "pending\n"));
        // The worker is built only to reach reset_archive_flag; it is never started.
        FolderCopyThread worker(src, dst);
        TraceCapture traces;
        QCOMPARE(int(worker.reset_archive_flag(file).status), int(MarkResult::Status::Marked));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("done"));
        // A successful marking writes no trace line.
        QVERIFY(traces.lines().isEmpty());
    }

    // Setting a user attribute needs write permission: a read-only file of the user's own
    // (as version control keeps its objects) gets the owner's write bit for the marking and
    // its exact mode back; a read-only file of somebody else stays unmarked and is traced.
    void markingReadOnlyFiles_data() {
        // All modes lack write permission. Own rows hand the source over to the ordinary user; the
        // other row leaves the file with the test's own user.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("own");
        QTest::addRow("own, 0444") << 0444 << true;
        QTest::addRow("own, 0400") << 0400 << true;
        QTest::addRow("own, 0555") << 0555 << true;
        QTest::addRow("somebody else's, 0444") << 0444 << false;
    }

    void markingReadOnlyFiles() {
        QFETCH(int, mode);
        QFETCH(bool, own);
        const std::string file = s + "/readonly.txt";
        QVERIFY(writeRaw(file, "x"));
        QVERIFY(setX(file, "user.backup", "pending"));
        QVERIFY(::chmod(file.c_str(), mode_t(mode)) == 0);
        if (own)
            QVERIFY(unprivileged::handOver(src));
        // The temporary parent folder is opened to 0755 so that the ordinary user can reach the
        // file at all.
        QVERIFY(::chmod(raw(dir->path()).c_str(), 0755) == 0);
        // The lambda runs as the ordinary user and returns an empty string when all checks hold,
        // else a message naming the failed check.
        RUN_UNPRIVILEGED(([&]() -> QString {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return QStringLiteral("open failed");
            // markBackedUp gets the open descriptor as well as the path.
            const MarkResult result = markBackedUp("Linux", file, fd);
            struct stat st;
            ::fstat(fd, &st);
            ::close(fd);
            const std::string value = getX(file, "user.backup").value_or("-");
            // The exact mode must be back in every row, so a write bit added for the marking may
            // not stay behind.
            if ((st.st_mode & 07777) != mode_t(mode))
                return QStringLiteral("mode changed to %1").arg(st.st_mode & 07777, 0, 8);
            if (own) {
                if (result.status != MarkResult::Status::Marked || value != "done")
                    return QStringLiteral("own file not marked: ") + result.error;
                // The inode and change time reported must be those after the marking, as read from
                // the same descriptor.
                if (result.inode != st.st_ino || result.ctimeSec != st.st_ctim.tv_sec ||
                    result.ctimeNsec != st.st_ctim.tv_nsec)
                    return QStringLiteral("identity after the marking not reported");
            } else if (result.status != MarkResult::Status::Failed || value != "pending") {
                return QStringLiteral("somebody else's file was changed");
            }
            return QString();
        }));
    }

    // A watcher of the sources tells the run's marking from a change by the identity and
    // change time the marking reports, also for a file that already read "done" and is
    // not written again.
    void markingReportsTheFileAfterIt_data() {
        QTest::addColumn<QByteArray>("marker"); // null: no attribute
        QTest::newRow("pending") << QByteArray("pending");
        QTest::newRow("no marker") << QByteArray();
        QTest::newRow("already done") << QByteArray("done");
    }

    void markingReportsTheFileAfterIt() {
        QFETCH(QByteArray, marker);
        const std::string file = s + "/a.txt";
        QVERIFY(writeRaw(file, "a"));
        if (!marker.isNull())
            QVERIFY(setX(file, "user.backup", marker.toStdString()));
        // The layer is driven in the order a run uses it: open source and destination, walk, enter
        // the root folder on both sides, copy the entry, then mark it. The open and enter calls
        // give a false-like result on success, hence the negations.
        LinuxLayer layer(s, d);
        QVERIFY(!layer.openSource());
        QVERIFY(!layer.openDestination());
        FileList files;
        WalkCallbacks callbacks;
        // The walk must report exactly one file.
        QCOMPARE(layer.walk(WalkRules{}, files, callbacks), std::size_t(1));
        std::uint32_t failedAt = FolderTree::kRoot;
        QVERIFY(!layer.enterSource(FolderTree::kRoot, failedAt));
        QVERIFY(!layer.enterDestination(FolderTree::kRoot, failedAt));
        QCOMPARE(int(layer.copy("a.txt").status), int(EntryOutcome::Status::Copied));
        // Marking goes by the file's path, after the copy.
        const MarkResult result = layer.mark("Linux", file);
        QCOMPARE(int(result.status), int(MarkResult::Status::Marked));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("done"));
        // A stat taken after the marking must match the device, inode and change time that mark
        // reported. This holds also for the "done" row, where nothing is written, so the reported
        // change time is the file's current one.
        struct stat st;
        QVERIFY(::stat(file.c_str(), &st) == 0);
        QCOMPARE(result.device, std::uint64_t(st.st_dev));
        QCOMPARE(result.inode, std::uint64_t(st.st_ino));
        QCOMPARE(result.ctimeSec, std::int64_t(st.st_ctim.tv_sec));
        QCOMPARE(result.ctimeNsec, std::int64_t(st.st_ctim.tv_nsec));
    }

    // A script named attrib, first in PATH, logs each argument it receives on a line of its own
    // and succeeds. markBackedUp finds it there as the tool for Windows.
    void markingOnWindowsRunsAttribWithoutShell() {
        const QString bin = dir->path() + QStringLiteral("/bin");
        const QString log = dir->path() + QStringLiteral("/attrib.log");
        QVERIFY(QDir().mkpath(bin));
        writeFile(bin + QStringLiteral("/attrib"),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.toUtf8() +
                      "'; done\nexit 0\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/attrib"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + oldPath);
        // A name a command interpreter would take apart.
        const std::string file = s + "/Mein Ordner/a b 'c' \"d\"; $(x) & e.txt";
        QVERIFY(writeRaw(file, "x"));
        TraceCapture traces;
        const MarkResult result = markBackedUp("Windows", file);
        // PATH is restored before any check, because a failing check returns at once and would
        // leave PATH changed.
        qputenv("PATH", oldPath);
        QCOMPARE(int(result.status), int(MarkResult::Status::Marked));
        // The log holds exactly two lines, "-A" and the whole path. So the name reached the tool
        // as one argument, with nothing split or expanded.
        QCOMPARE(readTextFile(log),
                 QStringLiteral("-A\n") + QString::fromStdString(file) + QLatin1Char('\n'));
        QVERIFY(traces.lines().isEmpty());
    }

    void markingOnWindowsFailures() {
        const QString bin = dir->path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        // This attrib writes an error text to standard error and exits with status 5.
        writeFile(bin + QStringLiteral("/attrib"),
                  "#!/bin/sh\necho 'Zugriff verweigert' >&2\nexit 5\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/attrib"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const std::string file = s + "/a.txt";
        QVERIFY(writeRaw(file, "x"));
        const QByteArray oldPath = qgetenv("PATH");

        // The tool ends with an error: traced, the file still counts.
        qputenv("PATH", QFile::encodeName(bin));
        TraceCapture traces;
        MarkResult result = markBackedUp("Windows", file);
        QCOMPARE(int(result.status), int(MarkResult::Status::Failed));
        // The single trace line carries the path and the tool's error output.
        QCOMPARE(traces.lines(),
                 QStringList{QStringLiteral("❌ Fehler beim Zurücksetzen des Archiv-Flags für ") +
                             QString::fromStdString(file) +
                             QStringLiteral(": Zugriff verweigert")});

        // The tool is not there at all: an error of the folder.
        qputenv("PATH", QFile::encodeName(dir->path() + QStringLiteral("/nothing")));
        result = markBackedUp("Windows", file);
        qputenv("PATH", oldPath);
        QCOMPARE(int(result.status), int(MarkResult::Status::ToolMissing));
        QVERIFY(!result.error.isEmpty());
        // The missing tool adds no second trace line; its message comes back in result.error
        // instead.
        QCOMPARE(traces.lines().size(), 1);
    }

    void markingOnOtherSystems() {
        const std::string file = s + "/a.txt";
        QVERIFY(writeRaw(file, "x"));
        QVERIFY(setX(file, "user.backup", "pending"));
        TraceCapture traces;
        // An unsupported system name gives Unsupported and one warning trace, and the marker stays
        // "pending".
        QCOMPARE(int(markBackedUp("Haiku", file).status), int(MarkResult::Status::Unsupported));
        QCOMPARE(traces.lines(),
                 QStringList{QStringLiteral("⚠️ Nicht unterstütztes System: Haiku")});
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("pending"));
        // macOS marks through the same attribute.
        QCOMPARE(int(markBackedUp("Darwin", file).status), int(MarkResult::Status::Marked));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("done"));
    }

    // ---- The worker -------------------------------------------------------------------

    void signalsInOrder_data() {
        QTest::addColumn<QString>("destination");
        QTest::newRow("plain") << QString();
        // A trailing slash on the destination must change nothing in the signals.
        QTest::newRow("trailing slash") << QStringLiteral("/");
    }

    void signalsInOrder() {
        QFETCH(QString, destination);
        QVERIFY(writeRaw(s + "/a.txt", "a"));
        QVERIFY(writeRaw(s + "/sub/b.txt", "b"));
        // runWorker runs a worker on the two folders in full mode and collects its events.
        const Run run = runWorker(src, dst + destination, BackupMode::Voll);
        QVERIFY(run.ended);
        // The whole signal sequence must equal the one scenario::signalsOfTwoFiles builds for the
        // same destination form.
        QCOMPARE(describe(run.events), describe(scenario::signalsOfTwoFiles(dst, destination)));
        // Two files copied: both counters rise by 2 from their starting values of 5 and 7.
        QCOMPARE(copiedSum(), 5LL + 2);
        QCOMPARE(completedSum(), 7LL + 2);
    }

    void collectLabelsShowFirstAndTotal_data() { scenario::collectLabelsShowFirstAndTotalData(); }

    void collectLabelsShowFirstAndTotal() {
        QFETCH(int, mode);
        scenario::collectLabelsShowFirstAndTotal(mode, src, dst);
    }

    void fullRunCarriesMetadataAndMarks() {
        const std::string a = s + "/a.txt";
        const std::string b = s + "/sub/b.bin";
        const std::string c = s + "/sub/deep/c.empty";
        const std::string bContent = randomBytes((3u << 20) + 17);
        QVERIFY(writeRaw(a, "Inhalt a\n", 0640));
        // b keeps the setuid bit in 04751, and c is empty and readable only by its owner.
        QVERIFY(writeRaw(b, bContent, 04751));
        QVERIFY(writeRaw(c, "", 0400));
        QVERIFY(setX(a, "user.backup", "pending"));
        QVERIFY(setX(a, "user.zweites", "zwei"));
        // b already reads "done" before the run.
        QVERIFY(setX(b, "user.backup", "done"));
        // times[0] is the access time and times[1] the modification time, both with nanoseconds.
        const struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
        for (const auto& f : {a, b, c})
            QVERIFY(::utimensat(AT_FDCWD, f.c_str(), times, 0) == 0);
        // Folders without files. The expected tree below has no "leer", so they are not made at
        // the destination.
        QVERIFY(QDir().mkpath(src + QStringLiteral("/leer/auch leer")));
        // b's status before the run, to show afterwards that its change time was not touched.
        struct stat markedBefore;
        QVERIFY(::stat(b.c_str(), &markedBefore) == 0);

        const Run run = runWorker(src, dst, BackupMode::Voll);
        QVERIFY(run.ended);
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(run.lastLabel(), QStringLiteral("3 Dateien aus diesem Quellordner kopiert!"));

        // Times first: reading a copy may move its access time.
        const std::vector<std::pair<std::string, mode_t>> modes{
            {"a.txt", 0640}, {"sub/b.bin", 04751}, {"sub/deep/c.empty", 0400}};
        // Each copy keeps its mode bits, setuid included, and both times to the nanosecond.
        for (const auto& [rel, mode] : modes) {
            struct stat st;
            QVERIFY(::stat((d + "/" + rel).c_str(), &st) == 0);
            QCOMPARE(st.st_mode & 07777, mode);
            QCOMPARE(st.st_mtim.tv_sec, times[1].tv_sec);
            QCOMPARE(st.st_mtim.tv_nsec, times[1].tv_nsec);
            QCOMPARE(st.st_atim.tv_sec, times[0].tv_sec);
            QCOMPARE(st.st_atim.tv_nsec, times[0].tv_nsec);
        }
        QCOMPARE(names(tree(d)),
                 names({"a.txt", "sub", "sub/b.bin", "sub/deep", "sub/deep/c.empty"}));
        QCOMPARE(readRaw(d + "/a.txt").value_or(""), std::string("Inhalt a\n"));
        QVERIFY(readRaw(d + "/sub/b.bin").value_or("") == bContent);
        QCOMPARE(readRaw(d + "/sub/deep/c.empty").value_or("-"), std::string());
        // The copy carries the marker as it was; the source is marked afterwards.
        QCOMPARE(getX(d + "/a.txt", "user.backup").value_or("-"), std::string("pending"));
        QCOMPARE(getX(d + "/a.txt", "user.zweites").value_or("-"), std::string("zwei"));
        QCOMPARE(getX(d + "/sub/b.bin", "user.backup").value_or("-"), std::string("done"));
        QVERIFY(!getX(d + "/sub/deep/c.empty", "user.backup"));
        // Every source ends "done", including c, which had no marker before.
        for (const auto& f : {a, b, c})
            QCOMPARE(getX(f, "user.backup").value_or("-"), std::string("done"));
        // The source's other attributes are left as they were.
        QCOMPARE(getX(a, "user.zweites").value_or("-"), std::string("zwei"));
        // A file marked by an earlier backup is not written again: its change time stays.
        struct stat markedAfter;
        QVERIFY(::stat(b.c_str(), &markedAfter) == 0);
        QCOMPARE(markedAfter.st_ctim.tv_sec, markedBefore.st_ctim.tv_sec);
        QCOMPARE(markedAfter.st_ctim.tv_nsec, markedBefore.st_ctim.tv_nsec);
        // Three files copied and completed.
        QCOMPARE(copiedSum(), 5LL + 3);
        QCOMPARE(completedSum(), 7LL + 3);
    }

    // The marker is read relative to the open folder in one call where the kernel has one,
    // else through the folder's name in /proc (kernels before 6.13).
    void incrementalRunCopiesPendingOnly_data() {
        QTest::addColumn<bool>("throughProc");
        QTest::newRow("read at the open folder") << false;
        QTest::newRow("read through /proc") << true;
    }

    void incrementalRunCopiesPendingOnly() {
        QFETCH(bool, throughProc);
        // A global switch forces the /proc way of reading. The scope guard turns it off even when
        // a check below fails and returns early.
        setMarkerReadThroughProcForTests(throughProc);
        const auto restore = qScopeGuard([] { setMarkerReadThroughProcForTests(false); });
        QVERIFY(writeRaw(s + "/p1", "1"));
        QVERIFY(writeRaw(s + "/p2", "2"));
        QVERIFY(writeRaw(s + "/done", "3"));
        QVERIFY(writeRaw(s + "/none", "4"));
        QVERIFY(writeRaw(s + "/sub/p3", "5"));
        QVERIFY(writeRaw(s + "/untouched/none", "6"));
        QVERIFY(setX(s + "/p1", "user.backup", "pending"));
        QVERIFY(setX(s + "/p2", "user.backup", "pending\n"));
        QVERIFY(setX(s + "/done", "user.backup", "done"));
        // Blanks on both sides of the value still read as pending.
        QVERIFY(setX(s + "/sub/p3", "user.backup", " pending "));

        const Run run = runWorker(src, dst, BackupMode::Zuwachs);
        QVERIFY(run.ended);
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(run.lastLabel(), QStringLiteral("3 Dateien aus diesem Quellordner kopiert!"));
        // Skipped files count in the total: 3 of 6.
        QList<int> progress;
        for (const Event& e : run.of(QStringLiteral("progress")))
            progress << e.value;
        // Six files counted and three copied: 1, 2 and 3 sixths of 100 truncate to 16, 33 and 50.
        QCOMPARE(progress, (QList<int>{16, 33, 50}));
        // "done" and "none" are not copied, and "untouched", holding only an unmarked file, is not
        // made at the destination at all.
        QCOMPARE(names(tree(d)), names({"p1", "p2", "sub", "sub/p3"}));
        for (const char* f : {"/p1", "/p2", "/sub/p3", "/done"})
            QCOMPARE(getX(s + f, "user.backup").value_or("-"), std::string("done"));
        // A file that was not copied gets no marker.
        QVERIFY(!getX(s + "/none", "user.backup"));
        QCOMPARE(copiedSum(), 5LL + 3);
        QCOMPARE(completedSum(), 7LL + 3);

        // Now nothing is pending any more: the next incremental run copies nothing.
        const QString again = dir->path() + QStringLiteral("/again");
        // The second run goes into a fresh folder, so the first run's copies cannot count.
        const Run second = runWorker(src, again, BackupMode::Zuwachs);
        QCOMPARE(second.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(second.lastLabel(), QStringLiteral("0 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(second.progressCount(), 0);
        // The destination is made all the same: the run shows the folder it looked at.
        QVERIFY(exists(raw(again)));
        QVERIFY(listing(raw(again)).empty());
    }

    void linksToFoldersAreNotFollowed() {
        const QString outside = dir->path() + QStringLiteral("/outside");
        // A file outside the source, reachable only through the absolute link below.
        QVERIFY(writeRaw(raw(outside) + "/secret.txt", "outside"));
        QVERIFY(writeRaw(s + "/real/x.txt", "x"));
        QVERIFY(::symlink("real", (s + "/linkToFolder").c_str()) == 0);
        // An absolute link leading out of the source.
        QVERIFY(::symlink(raw(outside).c_str(), (s + "/linkOutside").c_str()) == 0);
        QVERIFY(::symlink("real/x.txt", (s + "/linkToFile").c_str()) == 0);

        // The source itself may be a link to a folder.
        const QString viaLink = dir->path() + QStringLiteral("/sourceLink");
        // The folder given to the worker is itself a link to the real source.
        QVERIFY(::symlink(s.c_str(), raw(viaLink).c_str()) == 0);
        const Run run = runWorker(viaLink, dst, BackupMode::Voll);
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        // Two files, real/x.txt and linkToFile; the two folder links yield nothing.
        QCOMPARE(run.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(names(tree(d)), names({"linkToFile", "real", "real/x.txt"}));
        struct stat st;
        QVERIFY(::lstat((d + "/linkToFile").c_str(), &st) == 0);
        // lstat shows that the destination holds a regular file, not a link.
        QVERIFY2(S_ISREG(st.st_mode), "a link to a file is copied as the file");
        QCOMPARE(readRaw(d + "/linkToFile").value_or(""), std::string("x"));
    }

    void specialFilesAreSkippedWithoutHang() {
        QVERIFY(writeRaw(s + "/a.txt", "a"));
        // A fifo opened for reading blocks until a writer comes, so it must be skipped without
        // being opened.
        QVERIFY(::mkfifo((s + "/fifo").c_str(), 0644) == 0);
        QVERIFY(::symlink("fifo", (s + "/linkToFifo").c_str()) == 0);
        // Binding a Unix socket leaves a socket file in the folder even after the descriptor is
        // closed.
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sock >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = s + "/socket";
        // The path must fit into sun_path together with its terminating zero byte.
        QVERIFY(socketPath.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        QVERIFY(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        ::close(sock);

        const Run run = runWorker(src, dst, BackupMode::Voll);
        QVERIFY(run.ended);
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        // Four entries counted (a.txt, the fifo, the link to it and the socket) and one copied: 1
        // of 4 gives 25.
        QCOMPARE(describe(run.of(QStringLiteral("progress"))), describe({progressEvent(25)}));
        QCOMPARE(run.lastLabel(), QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(names(tree(d)), names({"a.txt"}));
        // Each skipped entry is traced with its full path below src.
        for (const char* name : {"/fifo", "/linkToFifo", "/socket"})
            QVERIFY2(run.traces.contains(QStringLiteral("Übersprungen (keine reguläre Datei): ") +
                                         src + QString::fromLatin1(name)),
                     name);
        QCOMPARE(copiedSum(), 5LL + 1);
    }

    void namesThatAreNotUtf8() {
        // Folder and file names made of bytes that are not valid UTF-8, handled as raw bytes
        // throughout.
        const std::string folder = s + "/d\xe9r";
        const std::string file = folder + "/caf\xe9-\xff\xfe.txt";
        const std::string top = s + "/\x80\x81";
        QVERIFY(writeRaw(file, "bytes"));
        // The top file has no marker, so the incremental run leaves it out.
        QVERIFY(writeRaw(top, "top"));
        QVERIFY(setX(file, "user.backup", "pending"));

        const Run run = runWorker(src, dst, BackupMode::Zuwachs);
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        // Names are compared as raw bytes, so none may be re-encoded on the way.
        QCOMPARE(names(tree(d)), names({"d\xe9r", "d\xe9r/caf\xe9-\xff\xfe.txt"}));
        QCOMPARE(readRaw(d + "/d\xe9r/caf\xe9-\xff\xfe.txt").value_or(""), std::string("bytes"));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("done"));

        const QString full = dir->path() + QStringLiteral("/full");
        // A full run then copies both files and marks the top file afterwards.
        const Run second = runWorker(src, full, BackupMode::Voll);
        QCOMPARE(second.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(readRaw(raw(full) + "/\x80\x81").value_or(""), std::string("top"));
        QCOMPARE(getX(top, "user.backup").value_or("-"), std::string("done"));
    }

    void entryProblemsDoNotEndTheFolder_data() {
        scenario::entryProblemsDoNotEndTheFolderData();
    }

    void entryProblemsDoNotEndTheFolder() {
        QFETCH(QString, fault);
        scenario::entryProblemsDoNotEndTheFolder(fault, src, dst);
    }

    // After the scenario, the source link is given its own times without following it.
    void danglingLinkIsCopiedAsLink() {
        const struct timespec times[2] = {{1000000000, 5}, {1234567890, 7}};
        scenario::danglingLinkIsCopiedAsLink(src, dst);
        // Here the link keeps its own times too.
        QVERIFY(::utimensat(AT_FDCWD, (s + "/lock").c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
        // A second full run over the same destination must give the copied link those times.
        const Run again = runWorker(src, dst, BackupMode::Voll);
        struct stat st;
        QVERIFY(::lstat((d + "/lock").c_str(), &st) == 0);
        QVERIFY(S_ISLNK(st.st_mode));
        QCOMPARE(st.st_mtim.tv_sec, times[1].tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, times[1].tv_nsec);
    }

    void fileGoneBeforeItsCopyIsSkipped() {
        // The scenario gets FileCopier's hook setter, so it can act between a copy's content and
        // its final name.
        scenario::fileGoneBeforeItsCopyIsSkipped(src, dst, &FileCopier::setAfterContentHook);
    }

    void targetGoneEndsTheFolder() {
        scenario::targetGoneEndsTheFolder(src, dst, &FileCopier::setAfterContentHook);
    }

    void stopTakesEffectBeforeTheNextFile() {
        scenario::stopTakesEffectBeforeTheNextFile(src, dst);
    }

    void stopDuringCollection_data() {
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("folder with files") << true;
        QTest::newRow("folder without files") << false;
    }

    void stopDuringCollection() {
        QFETCH(bool, withFiles);
        if (withFiles)
            QVERIFY(writeRaw(s + "/a.txt", "a"));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/empty")));
        // Stop pressed before the first file (while collecting) takes effect only then.
        config.backup_mode = BackupMode::Voll;
        FolderCopyThread worker(src, dst);
        QList<Event> events;
        QObject receiver;
        // The receivers live on the test thread, so the worker's signals arrive queued and are
        // delivered in emission order by the event loop below.
        QObject::connect(&worker, &FolderCopyThread::progress, &receiver,
                         [&](int v) { events << progressEvent(v); });
        QObject::connect(&worker, &FolderCopyThread::label, &receiver,
                         [&](const QString& t) { events << labelEvent(t); });
        QObject::connect(&worker, &FolderCopyThread::finished, &receiver,
                         [&](const QString& t) { events << finishedEvent(t); });
        // Stop is requested before the thread even starts.
        worker.stop();
        QEventLoop loop;
        // QThread::finished is posted after the worker's own signals, so when the loop quits they
        // have all been delivered.
        QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
        worker.start();
        loop.exec();
        // wait makes sure the thread has fully ended before the checks.
        QVERIFY(worker.wait(60000));
        // With a file, the collection's first count is shown and the stop then takes effect,
        // giving "Abgebrochen!" and the abort label. Without files there is no file to stop
        // before, so the run ends normally with a count of 0.
        if (withFiles) {
            QCOMPARE(describe(events), describe({labelEvent(QStringLiteral("Dateien sammeln... 1")),
                                                 finishedEvent(QStringLiteral("Abgebrochen!")),
                                                 labelEvent(QStringLiteral("!!Abbruch!!"))}));
        } else {
            QCOMPARE(describe(events),
                     describe({finishedEvent(QStringLiteral("Ordnerkopie abgeschlossen!")),
                               labelEvent(
                                   QStringLiteral("0 Dateien aus diesem Quellordner kopiert!"))}));
        }
        // Counters unchanged and nothing at the destination in both rows.
        QCOMPARE(copiedSum(), 5LL);
        QCOMPARE(completedSum(), 7LL);
        QVERIFY(listing(d).empty());
    }

    void missingSourceIsAnError_data() { scenario::missingSourceIsAnError_data(); }

    void missingSourceIsAnError() {
        QFETCH(QString, shape);
        scenario::missingSourceIsAnError(shape, src, dst);
    }

    void runFoldersOfTheSourceAsTargetAreLeftOut() {
        scenario::runFoldersOfTheSourceAsTargetAreLeftOut(src);
    }

    void excludedFolderIsLeftOut() {
        // The run's target folder inside the source: earlier runs are not copied again.
        QVERIFY(writeRaw(s + "/a.txt", "a"));
        // An earlier run's copy inside the folder about to be excluded.
        QVERIFY(writeRaw(s + "/ziel/2024-01-01_VollSicherung/src/a.txt", "old run"));
        QVERIFY(writeRaw(s + "/other/b.txt", "b"));
        const QString target = src + QStringLiteral("/ziel");
        // The destination lies inside the excluded folder. The exclusion ends with a slash, while
        // the trace names the folder without it.
        const Run run = runWorker(src, target + QStringLiteral("/neu/src"), BackupMode::Voll,
                                  {target + QStringLiteral("/")});
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(run.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
        QVERIFY(run.traces.contains(QStringLiteral("Ordner ausgelassen: ") + target));
        // The new copy holds neither ziel's earlier runs nor itself.
        QCOMPARE(names(tree(s + "/ziel/neu/src")), names({"a.txt", "other", "other/b.txt"}));
    }

    void fileChangedWhileCopied_data() { scenario::fileChangedWhileCopiedData(); }

    void fileChangedWhileCopied() {
        QFETCH(QString, change);
        scenario::fileChangedWhileCopied(change, src, dst, &FileCopier::setAfterContentHook);
    }

    // A write between the copy's last look at its source and the marking: "done" would
    // cover it, and the marking's own change time would hide it from a later catch-up.
    void fileWrittenBeforeItsMarking_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("marker");
        QTest::newRow("pending, incremental") << int(BackupMode::Zuwachs) << QByteArray("pending");
        QTest::newRow("already done, full") << int(BackupMode::Voll) << QByteArray("done");
    }

    void fileWrittenBeforeItsMarking() {
        QFETCH(int, mode);
        QFETCH(QByteArray, marker);
        const std::string file = s + "/notes.txt";
        QVERIFY(writeRaw(file, "first"));
        // The marker starts as the row says, "pending" or "done".
        QVERIFY(setX(file, "user.backup", marker.toStdString()));
        // The hook appends to the source after its copy and before its marking.
        LinuxLayer::setBeforeMarkHook([file] { std::ofstream(file, std::ios::app) << " second"; });
        copy_engine::FolderResult result;
        // The callback copies the worker's FolderResult out for the checks below.
        const Run run = runWorker(src, dst, BackupMode(mode), {}, {},
                                  [&](FolderCopyThread& w) { result = w.result(); });
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        // The copy holds the content as read before the write.
        QCOMPARE(readRaw(raw(dst) + "/notes.txt").value_or(""), std::string("first"));
        // In both rows the marker reads "pending" afterwards, even where it read "done" before the
        // run.
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("pending"));
        QVERIFY(run.traces.contains(
            QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert markiert: ") +
            QString::fromStdString(file)));
        // One changed file, reported as the single problem of kind ChangedDuringCopy.
        QCOMPARE(result.changed, std::int64_t(1));
        QCOMPARE(int(result.problems.size()), 1);
        QCOMPARE(result.problems.front().kind, copy_engine::EntryProblem::Kind::ChangedDuringCopy);
    }

    void failedMarkingStillCounts() {
        const std::string file = s + "/a.txt";
        QVERIFY(writeRaw(file, "a"));
        QVERIFY(setX(file, "user.backup", "pending"));
        // An immutable file can be read, but not even root may change its attributes.
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), src + "/a.txt"}) !=
            0)
            QSKIP("chattr +i is not available here");
        const Run run = runWorker(src, dst, BackupMode::Voll);
        // Immutability is lifted right after the run, so the marker can be read and the temporary
        // folder removed.
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), src + "/a.txt"});
        QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(run.lastLabel(), QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
        QVERIFY(
            run.traces.contains(QStringLiteral("❌ Fehler beim Zurücksetzen des Archiv-Flags für ") +
                                src + QStringLiteral("/a.txt: ") + errorDescription(EPERM)));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("pending"));
        // The file still counts as copied and completed.
        QCOMPARE(copiedSum(), 5LL + 1);
        QCOMPARE(completedSum(), 7LL + 1);
    }

    void workerReleasedByItsReceiver() {
        // A receiver may release the worker on `finished` once its thread has ended.
        for (int i = 0; i < 50; ++i)
            QVERIFY(writeRaw(s + "/f" + std::to_string(i), "x"));
        config.backup_mode = BackupMode::Voll;
        // The worker is on the heap because the handler below deletes it.
        auto* worker = new FolderCopyThread(src, dst);
        int labels = 0;
        bool released = false;
        QObject receiver;
        QObject::connect(worker, &FolderCopyThread::label, &receiver, [&] { ++labels; });
        // FolderCopyThread::finished is emitted while the thread still runs (labels follow it), so
        // the handler waits for the thread to end before deleting the worker.
        QObject::connect(worker, &FolderCopyThread::finished, &receiver, [&] {
            worker->wait();
            delete worker;
            released = true;
        });
        worker->start();
        // qWaitFor processes events, so queued signals reach the receiver while it waits.
        QVERIFY(QTest::qWaitFor([&] { return released; }, 60000));
        // Delivers signals still posted after the deletion, so the label count is complete.
        QCoreApplication::sendPostedEvents();
        // The copy labels of all 50 files, after the collection's first count and total.
        QVERIFY(labels >= 50 + 2);
        // All fifty files reach the destination.
        QCOMPARE(listing(d).size(), std::size_t(50));
    }

    // ---- What a real home folder holds ------------------------------------------------

    // Folders far below 4,096 bytes of path are walked, copied and marked like any other.
    void pathsLongerThanTheSystemLimit() {
        // 24 levels of 200-byte names: about 4,800 bytes below the source.
        const std::string level(200, 'n');
        // The deep tree is built with mkdirat and openat from each new folder, since a full path
        // grows too long for path-based calls.
        int fd = ::open(s.c_str(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        std::string relative;
        for (int i = 0; i < 24; ++i) {
            const std::string name = level + std::to_string(i);
            QVERIFY(::mkdirat(fd, name.c_str(), 0755) == 0);
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            QVERIFY(next >= 0);
            fd = next;
            relative += (relative.empty() ? "" : "/") + name;
        }
        // 10 names of 201 bytes, 14 of 202 and 23 slashes give 4,861 bytes.
        QVERIFY(relative.size() > 4096);
        const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
        QVERIFY(file >= 0);
        QVERIFY(::write(file, "deep", 4) == 4);
        // The marker is set through the file's descriptor, because its path is too long.
        QVERIFY(::fsetxattr(file, "user.backup", "pending", 7, 0) == 0);
        ::close(file);
        ::close(fd);
        // A second, shallow file, so the full run copies two.
        QVERIFY(writeRaw(s + "/top.txt", "top"));

        // Reads a file below `root` by walking down from an open folder.
        const auto readDeep = [&](const std::string& root) -> std::string {
            int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
            // The loop stops once an open fails, leaving a negative descriptor.
            for (int i = 0; at >= 0 && i < 24; ++i) {
                const int next = ::openat(at, (level + std::to_string(i)).c_str(),
                                          O_RDONLY | O_DIRECTORY);
                ::close(at);
                at = next;
            }
            if (at < 0)
                return "<missing>";
            const int in = ::openat(at, "deep.txt", O_RDONLY);
            ::close(at);
            char buffer[16] = {};
            const ssize_t n = in >= 0 ? ::read(in, buffer, sizeof buffer) : -1;
            if (in >= 0)
                ::close(in);
            // A folder that cannot be opened gives "<missing>"; a file that cannot be opened or
            // read gives "<unreadable>".
            return n >= 0 ? std::string(buffer, std::size_t(n)) : "<unreadable>";
        };

        const Run full = runWorker(src, dst, BackupMode::Voll);
        QCOMPARE(full.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
        QCOMPARE(full.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(readDeep(d), std::string("deep"));

        // Pending again: an incremental run finds it, copies it and marks it.
        fd = ::open(s.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; fd >= 0 && i < 24; ++i) {
            const int next = ::openat(fd, (level + std::to_string(i)).c_str(),
                                      O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        QVERIFY(fd >= 0);
        // /proc/self/fd/N names the open folder with a short path, so setxattr can reach the file.
        QVERIFY(::setxattr(("/proc/self/fd/" + std::to_string(fd) + "/deep.txt").c_str(),
                           "user.backup", "pending", 7, 0) == 0);
        const QString again = dir->path() + QStringLiteral("/again");
        // The incremental run into a fresh folder copies only the deep file.
        const Run incremental = runWorker(src, again, BackupMode::Zuwachs);
        QCOMPARE(incremental.lastLabel(),
                 QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
        QCOMPARE(readDeep(raw(again)), std::string("deep"));
        // The buffer is zeroed and larger than the 4-byte value, so std::string finds its end.
        char value[16] = {};
        QCOMPARE(::getxattr(("/proc/self/fd/" + std::to_string(fd) + "/deep.txt").c_str(),
                            "user.backup", value, sizeof value),
                 ssize_t(4));
        QCOMPARE(std::string(value), std::string("done"));
        ::close(fd);
    }

    // As an ordinary user: a file or folder without read permission, and a pending file
    // whose marker cannot be read, are listed as not backed up; the folder goes on.
    void unreadableEntriesAreListed_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("full") << int(BackupMode::Voll);
        QTest::newRow("incremental") << int(BackupMode::Zuwachs);
    }

    void unreadableEntriesAreListed() {
        QFETCH(int, mode);
        // Four pending files, two of which are made unreadable below: one by its own mode, one by
        // its folder's.
        for (const char* f : {"/a.txt", "/secret.txt", "/closed/c.txt", "/z/z.txt"}) {
            QVERIFY(writeRaw(s + f, "x"));
            QVERIFY(setX(s + f, "user.backup", "pending"));
        }
        // The whole temporary folder is handed to the ordinary user, who then owns the entries
        // but, after chmod 0, cannot read two of them.
        QVERIFY(unprivileged::handOver(dir->path()));
        QVERIFY(::chmod((s + "/secret.txt").c_str(), 0) == 0);
        QVERIFY(::chmod((s + "/closed").c_str(), 0) == 0);
        // The mode comes from the row.
        config.backup_mode = BackupMode(mode);
        RUN_UNPRIVILEGED(([&]() -> QString {
            FolderCopyThread worker(src, dst);
            worker.start();
            worker.wait();
            const FolderResult& result = worker.result();
            QStringList problems;
            for (const EntryProblem& p : result.problems)
                problems << p.text;
            // Each problem text is the error description, a colon and the full path.
            const QString denied = errorDescription(EACCES) + QStringLiteral(": ");
            const QStringList expected{denied + src + QStringLiteral("/closed"),
                                       denied + src + QStringLiteral("/secret.txt")};
            // Sorted, so the walk's order does not matter; the expected list is already in that
            // order.
            problems.sort();
            if (problems != expected)
                return QStringLiteral("problems: ") + problems.join(QStringLiteral(" | "));
            // WithProblems with two copies, a.txt and z/z.txt.
            if (result.outcome != FolderResult::Outcome::WithProblems || result.copied != 2)
                return QStringLiteral("outcome %1, copied %2")
                    .arg(int(result.outcome))
                    .arg(result.copied);
            // The two copies count as completed, 7 + 2.
            if (completedSum() != 7 + 2)
                return QStringLiteral("the copied files do not count as completed");
            // z/z.txt lies in a folder beside the closed one, so its copy shows the run went on
            // past the problem.
            if (readRaw(d + "/a.txt").value_or("") != "x" || readRaw(d + "/z/z.txt") != "x")
                return QStringLiteral("the readable files were not copied");
            return QString();
        }));
    }

    // As an ordinary user, read-only files of one's own (as version control keeps its
    // objects) are marked by a run, so the next incremental run does not copy them again.
    void readOnlyFilesAreMarkedByTheRun() {
        for (const char* f : {"/objects/ab/0444", "/objects/cd/0400"})
            QVERIFY(writeRaw(s + f, "blob"));
        QVERIFY(setX(s + "/objects/ab/0444", "user.backup", "pending"));
        QVERIFY(setX(s + "/objects/cd/0400", "user.backup", "pending"));
        QVERIFY(::chmod((s + "/objects/ab/0444").c_str(), 0444) == 0);
        QVERIFY(::chmod((s + "/objects/cd/0400").c_str(), 0400) == 0);
        // The ordinary user owns the files but has no write permission on them.
        QVERIFY(unprivileged::handOver(dir->path()));
        config.backup_mode = BackupMode::Zuwachs;
        RUN_UNPRIVILEGED(([&]() -> QString {
            // Two runs into dst0 and dst1. The first copies both pending files and marks them; the
            // second finds nothing pending.
            for (int run = 0; run < 2; ++run) {
                FolderCopyThread worker(src, dst + QString::number(run));
                worker.start();
                worker.wait();
                const FolderResult& result = worker.result();
                // Any copy count other than 2 then 0, or any problem, fails the check.
                if (result.copied != (run == 0 ? 2 : 0) || !result.problems.empty())
                    return QStringLiteral("run %1 copied %2 with %3 problems")
                        .arg(run)
                        .arg(result.copied)
                        .arg(result.problems.size());
            }
            struct stat st;
            // The mode 0444 must be back after the marking.
            if (::stat((s + "/objects/ab/0444").c_str(), &st) != 0 || (st.st_mode & 07777) != 0444)
                return QStringLiteral("mode not restored");
            if (getX(s + "/objects/cd/0400", "user.backup").value_or("-") != "done")
                return QStringLiteral("not marked");
            return QString();
        }));
    }

    // A target that is full ends the folder at once; nothing half-written is left.
    void fullTargetEndsTheFolder() {
        const std::string mount = raw(dir->path()) + "/small";
        QVERIFY(::mkdir(mount.c_str(), 0755) == 0);
        // A tmpfs of 256 KiB. Mounting needs the right to mount, so without it the test is
        // skipped.
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                               QStringLiteral("size=256k"), QStringLiteral("tmpfs"),
                               QString::fromStdString(mount)}) != 0)
            QSKIP("a small file system cannot be mounted here");
        // The file system is unmounted however the test leaves.
        const auto unmount = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("umount"), {QString::fromStdString(mount)});
        });
        // Four 100 KiB files, 400 KiB in all, cannot all fit into 256 KiB.
        for (const char* f : {"/1.bin", "/2.bin", "/3.bin", "/4.bin"})
            QVERIFY(writeRaw(s + f, randomBytes(100 * 1024)));
        const QString target = QString::fromStdString(mount) + QStringLiteral("/run/src");
        const Run run = runWorker(src, target, BackupMode::Voll);
        // The outcome starts with "Fehler: " and the description of ENOSPC.
        QVERIFY(run.outcome().startsWith(QStringLiteral("Fehler: ") +
                                         errorDescription(ENOSPC) + QStringLiteral(": ")));
        // completedSum keeps its starting value of 7 when the folder ends with an error. copiedSum
        // counts the 1 to 3 files that fit.
        QCOMPARE(completedSum(), 7LL);
        QVERIFY(copiedSum() >= 5 + 1 && copiedSum() < 5 + 4);
        // No temporary file may be left at the target.
        QVERIFY(!hasLeftovers(raw(target)));
        // Every file present at the target is complete and equal to its source.
        for (const std::string& name : listing(raw(target)))
            QCOMPARE(readRaw(raw(target) + "/" + name), readRaw(s + "/" + name));
    }

    // ---- Decisions --------------------------------------------------------------------

    void errorsThatEndTheFolder_data() {
        // ends gives what targetExhausted must say, permissionsOnly what permissionsUnsupported
        // must say. EACCES is neither.
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<bool>("permissionsOnly");
        QTest::newRow("no space") << ENOSPC << true << false;
        QTest::newRow("quota") << EDQUOT << true << false;
        QTest::newRow("read-only file system") << EROFS << true << false;
        QTest::newRow("input/output") << EIO << true << false;
        QTest::newRow("target folder gone") << ENOENT << true << false;
        QTest::newRow("stale share") << ESTALE << true << false;
        QTest::newRow("connection lost") << ENOTCONN << true << false;
        QTest::newRow("name taken by a folder") << EISDIR << false << false;
        QTest::newRow("file too large for the target") << EFBIG << false << false;
        QTest::newRow("name not allowed there") << EINVAL << false << false;
        QTest::newRow("not permitted") << EPERM << false << true;
        QTest::newRow("not supported") << ENOTSUP << false << true;
        QTest::newRow("no such call") << ENOSYS << false << true;
        QTest::newRow("access denied") << EACCES << false << false;
    }

    void errorsThatEndTheFolder() {
        QFETCH(int, error);
        QFETCH(bool, ends);
        QFETCH(bool, permissionsOnly);
        // generic_category, so the code compares as a plain errno.
        const std::error_code code(error, std::generic_category());
        QCOMPARE(targetExhausted(code), ends);
        QCOMPARE(permissionsUnsupported(code), permissionsOnly);
    }

    void incrementalRunsWhereTheMarkerCanBeRead_data() {
        QTest::addColumn<QString>("system");
        QTest::addColumn<int>("method");
        QTest::newRow("Linux") << QStringLiteral("Linux") << int(MarkerMethod::Xattr);
        QTest::newRow("macOS") << QStringLiteral("Darwin") << int(MarkerMethod::Xattr);
        QTest::newRow("Windows") << QStringLiteral("Windows")
                                 << int(MarkerMethod::ArchiveAttribute);
        QTest::newRow("other") << QStringLiteral("Haiku") << int(MarkerMethod::None);
    }

    void incrementalRunsWhereTheMarkerCanBeRead() {
        QFETCH(QString, system);
        QFETCH(int, method);
        QCOMPARE(int(markerMethod(system.toStdString())), method);
        // The refusal is empty wherever a marker method exists; otherwise it names the system.
        const QString refusal = incrementalRefusal(system.toStdString());
        QCOMPARE(refusal.isEmpty(), method != int(MarkerMethod::None));
        if (!refusal.isEmpty())
            QVERIFY(refusal.contains(system));
    }

    // A run folder name is a date, a time and the type Voll or Zuwachs followed by "Sicherung",
    // with nothing before or after.
    void runFolderNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isRun");
        QTest::newRow("full") << QStringLiteral("2024-05-01_14-03-07_VollSicherung") << true;
        QTest::newRow("incremental") << QStringLiteral("2024-05-01_14-03-07_ZuwachsSicherung")
                                     << true;
        QTest::newRow("other type") << QStringLiteral("2024-05-01_14-03-07_Sicherung") << false;
        QTest::newRow("letters for digits") << QStringLiteral("2024-05-0x_14-03-07_VollSicherung")
                                            << false;
        QTest::newRow("a user's folder") << QStringLiteral("Urlaub_VollSicherung") << false;
        QTest::newRow("more after the type")
            << QStringLiteral("2024-05-01_14-03-07_VollSicherung.alt") << false;
    }

    void runFolderNames() {
        QFETCH(QString, name);
        QFETCH(bool, isRun);
        QCOMPARE(isRunFolderName(name.toStdString()), isRun);
    }
};

// QTEST_GUILESS_MAIN gives a QCoreApplication, which is enough for the event loops and the
// worker's queued signals.
QTEST_GUILESS_MAIN(TestCopyEngine)
#include "tst_copy_engine.moc"
