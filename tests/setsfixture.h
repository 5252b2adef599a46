/*
 * Arranges database rows and drives the main window for GUI tests. Each row helper opens its own
 * DbConnection on the per-user database after ensure_database_exists and returns the new row id,
 * so a set id from addSet feeds addSource and addProtocol. Widget helpers find children by object
 * name and abort the run through qFatal when one is absent, then send real mouse clicks through
 * QTest. Modal dialogs are caught by polling timers: modalOpenedBy dismisses any that appear
 * during an action, while BoxChain answers a known sequence of message boxes one at a time.
 */
#pragma once

// Helpers for the suites that drive the main window's set list, source folders and
// protocol: direct database access for arranging data, and clicks by object name.

#include "app_paths.h"
#include "dbzugriff.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>

#include <sys/xattr.h>

// Runs one statement on the per-user database (seeded from the template if missing).
inline QList<DbRow> runSql(const QString& sql, const QVariantList& params = {}) {
    ensure_database_exists();
    DbConnection conn(app_paths::get_db_path());
    return conn.exec(sql, params);
}

// Returns the first column of the first row, or an invalid QVariant when the statement yields no
// rows.
inline QVariant sqlValue(const QString& sql, const QVariantList& params = {}) {
    const QList<DbRow> rows = runSql(sql, params);
    return rows.isEmpty() ? QVariant() : rows.first().value(0);
}

// The id is read with lastInsertRowId on the same connection that ran the insert, which is why
// this opens its own connection instead of going through runSql.
inline qint64 addSet(const QString& name, const QString& type, const QString& target = QString(),
                     const QString& stamp = QStringLiteral("2024-01-01_10:00:00")) {
    ensure_database_exists();
    DbConnection conn(app_paths::get_db_path());
    conn.exec(QStringLiteral("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                             "b_aenderungdat) VALUES (?, ?, ?, ?)"),
              {name, type, target, stamp});
    return conn.lastInsertRowId();
}

// The folder row refers to its set only through p_b_id, so setId is normally a value returned by
// addSet.
inline qint64 addSource(const QString& path, qint64 setId) {
    ensure_database_exists();
    DbConnection conn(app_paths::get_db_path());
    conn.exec(QStringLiteral("INSERT INTO tblPfade (p_pfad, p_b_id) VALUES (?, ?)"), {path, setId});
    return conn.lastInsertRowId();
}

// A set with its source folders, as a run reads it.
inline qint64 addSetWithSources(const QString& name, const QString& type, const QString& target,
                                const QStringList& sources) {
    // The set row is inserted first so that each source, added in list order, can be given its id.
    const qint64 id = addSet(name, type, target);
    for (const QString& source : sources)
        addSource(source, id);
    return id;
}

// A file below `root` with its folders, and the marker `user.backup` when one is given.
inline void makeFileBelow(const QString& root, const QString& rel, const QByteArray& content,
                          const char* marker = nullptr) {
    // rel may contain subfolders; mkpath creates every missing folder above the file before it is
    // written.
    const QString path = QDir(root).filePath(rel);
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, content);
    // The attribute value is the marker's bytes without the terminating zero, since strlen gives
    // the length.
    if (marker)
        ::setxattr(QFile::encodeName(path).constData(), "user.backup", marker, std::strlen(marker),
                   0);
}

// start and stop are QVariants, so any value type, including an invalid QVariant, is bound as
// given; the defaults fill the file count, target folder and remark columns.
inline qint64 addProtocol(qint64 setId, const QString& datum, const QVariant& start,
                          const QVariant& stop, int files = 3,
                          const QString& ziel = QStringLiteral("/ziel/lauf"),
                          const QString& bem = QStringLiteral("Voll-Sich. fertig")) {
    ensure_database_exists();
    DbConnection conn(app_paths::get_db_path());
    conn.exec(
        QStringLiteral("INSERT INTO tblProtokoll (p_datum, p_anzahldateien, p_zeitstart, "
                       "p_zeitstop, p_zielordner, p_bem, p_b_id) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        {datum, files, start, stop, ziel, bem, setId});
    return conn.lastInsertRowId();
}

// findChild searches all descendants by object name; a missing widget ends the whole test run
// through qFatal instead of returning null, so callers never check the result.
template <class T> T* child(QWidget* window, const char* name) {
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget named %s", name);
    return found;
}

// The three tables are found by their object names, so renaming one in the window makes every test
// using that helper abort.
inline QTableWidget* setTable(QWidget* w) {
    return child<QTableWidget>(w, "tableWidgetSicherungen");
}
inline QTableWidget* sourceTable(QWidget* w) {
    return child<QTableWidget>(w, "tableWidgetSicherungenDetails");
}
inline QTableWidget* protocolTable(QWidget* w) {
    return child<QTableWidget>(w, "tableWidgetSicherungenProtokoll");
}

inline void clickButton(QWidget* w, const char* name) {
    QTest::mouseClick(child<QAbstractButton>(w, name), Qt::LeftButton);
}

// A real mouse click on a cell, scrolled into view first.
inline void clickCell(QTableWidget* table, int row, int column = 0,
                      Qt::KeyboardModifiers modifiers = {}) {
    // The index comes from the model, and visualRect gives where that cell is drawn after
    // scrolling, so the click lands on its centre in viewport coordinates.
    const QModelIndex index = table->model()->index(row, column);
    table->scrollTo(index);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers,
                      table->visualRect(index).center());
}

// The click point is the middle of the section, measured with sectionViewportPosition so a
// scrolled header still works; a section at 200 with width 100 in a header 30 high is clicked at
// (250, 15).
inline void clickHeader(QTableWidget* table, int column) {
    QHeaderView* header = table->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

// A cell that was never given an item reads as an empty string instead of dereferencing null.
inline QString cellText(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

inline QStringList columnTexts(const QTableWidget* table, int column) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << cellText(table, r, column);
    return out;
}

inline QStringList headerLabels(const QTableWidget* table) {
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c) {
        // Columns without a header item contribute an empty label, keeping the list as long as the
        // column count.
        const QTableWidgetItem* item = table->horizontalHeaderItem(c);
        out << (item ? item->text() : QString());
    }
    return out;
}

inline QList<int> columnWidths(const QTableWidget* table) {
    QList<int> out;
    for (int c = 0; c < table->columnCount(); ++c)
        out << table->columnWidth(c);
    return out;
}

// selectedRows reports only rows in which every column is selected.
inline QList<int> selectedRows(const QTableWidget* table) {
    QList<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        rows << index.row();
    return rows;
}

// Runs an action that must not open a modal window. One that opens anyway is closed
// (so the test cannot hang) and its title and text are returned.
inline QString modalOpenedBy(const std::function<void()>& action) {
    QString seen;
    // The guard can fire only while the action runs an event loop, as a dialog's exec does; the 10
    // ms interval bounds how long a stray modal stays open.
    QTimer guard;
    guard.setInterval(10);
    QObject::connect(&guard, &QTimer::timeout, [&]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Titles are appended, not replaced, so several modals opened in turn end up concatenated
        // in one string.
        seen += modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen += QStringLiteral(": ") + box->text();
            // reject closes the message box with a rejection result; any other kind of modal is
            // simply closed.
            box->reject();
        } else {
            modal->close();
        }
    });
    guard.start();
    action();
    return seen;
}

// The owning pointer destroys the window when the test scope ends; a window that is not exposed in
// time only logs a warning and the test goes on.
inline std::unique_ptr<MainWindow> openWindow() {
    auto w = std::make_unique<MainWindow>();
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        qWarning("main window not exposed");
    return w;
}

// Answers the message boxes that appear one after another with the given buttons, in
// turn, and records what each showed. The watcher for a box starts only once the box
// before it was answered, so no answer can land on the wrong box.
struct BoxChain : std::enable_shared_from_this<BoxChain> {
    // Buttons still to press, the first one for the next box.
    QList<QMessageBox::StandardButton> remaining;
    // Held in its own shared pointer so the caller keeps the results after the chain is freed.
    std::shared_ptr<QList<SeenBox>> seen = std::make_shared<QList<SeenBox>>();

    void armNext() {
        if (remaining.isEmpty())
            return;
        const QMessageBox::StandardButton press = remaining.takeFirst();
        // Capturing self keeps the chain alive between boxes, because answerBoxesInTurn drops its
        // reference on return; after the last handler runs, the chain is freed while seen stays
        // with the caller.
        auto self = shared_from_this();
        handleNextModal([self, press](QWidget* modal) {
            auto* mb = qobject_cast<QMessageBox*>(modal);
            SeenBox box;
            if (mb) {
                box.seen = true;
                box.title = mb->windowTitle();
                box.text = mb->text();
                box.icon = mb->icon();
                box.buttons = mb->standardButtons();
                box.defaultButton = mb->defaultButton() ? mb->standardButton(mb->defaultButton())
                                                        : QMessageBox::NoButton;
                box.hasParent = mb->parentWidget() != nullptr;
            }
            self->seen->append(box);
            // The next watcher is armed before the click, since clicking may let the code under
            // test open the following box at once; its first check comes a tick later, after this
            // box was closed below.
            self->armNext();
            // A modal that is not a message box, or a box without the requested button, is closed
            // without a press; for a non-message-box the appended record holds only SeenBox's
            // defaults.
            if (QAbstractButton* button = mb ? mb->button(press) : nullptr)
                button->click();
            else
                modal->close();
        });
    }
};

// The returned list fills as boxes are answered and is empty until the event loop runs and the
// first box appears; boxes beyond the number of presses are left alone.
inline std::shared_ptr<QList<SeenBox>>
answerBoxesInTurn(const QList<QMessageBox::StandardButton>& presses) {
    auto chain = std::make_shared<BoxChain>();
    chain->remaining = presses;
    chain->armNext();
    return chain->seen;
}
