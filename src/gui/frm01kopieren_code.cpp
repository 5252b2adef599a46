/*
 * Drives the backup run dialog. The constructor fills a two-column table from config.quelltabelle
 * and wires BackupRun's signals to slots that mark each folder's row, relay worker progress and
 * colour each folder's result. Status texts from workers and the run wait in pending fields and
 * are applied by a single-shot timer. flushLabels forces them out when a folder starts or the run
 * ends. At the end the outcome, the duration and a table of problem entries are shown, and the set
 * lock is released once BackupRun reports finished.
 */
#include "frm01kopieren_code.h"

#include "backup_run.h"
#include "config.h"
#include "folder_copy_thread.h"
#include "mainwindow.h"
#include "run_report.h"
#include "set_lock.h"
#include "ui_frm00start.h"
#include "ui_frm01kopieren.h"

#include <QCloseEvent>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>

#include <algorithm>

namespace {
const char kIntro[] = "Diese Verzeichnisse sind incl. Unterverzeichnissen zum Sichern vorgesehen: ";
const char kHeaderStyle[] = "QHeaderView::section { background-color: lightblue; color: black; "
                            "font-weight: bold; font:10pt; }";
const char kStyleOk[] = "color: rgb(0, 170, 127);";
const char kStyleStopped[] = "color: rgb(255, 0, 0);";
const char kStyleWithErrors[] = "color: rgb(204, 102, 0);";
constexpr int kLabelIntervalMs = 50;
// Shared by the result column here and by the reason column of the problem list, so both tables
// line up.
constexpr int kResultColumnWidth = 330;

const QColor kColourOk(0, 130, 90);
const QColor kColourWarning(204, 102, 0);
const QColor kColourError(200, 0, 0);

// The tooltip repeats the text, so a path cut off by a narrow column can still be read whole.
QTableWidgetItem* cellWithTooltip(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(text);
    return item;
}
} // namespace

ModalDialog::ModalDialog(MainWindow* parent, std::unique_ptr<SetLock> setLock)
    : QDialog(parent), ui(new Ui::frm01kopieren), m_main(parent), m_run(new BackupRun(this)),
      m_setLock(std::move(setLock)) {
    ui->setupUi(this);
    setWindowIcon(parent->windowIcon());

    connect(ui->btnStart, &QPushButton::clicked, this, &ModalDialog::on_btnStart_click);
    connect(ui->btnStop, &QPushButton::clicked, this, &ModalDialog::on_btnStop_click);
    connect(ui->btnSchliessen, &QPushButton::clicked, this, &QWidget::close);

    ui->btnStop->setEnabled(false);
    ui->btnStart->setEnabled(true);

    ui->lblBemerkung->setText(QString::fromUtf8(kIntro));
    ui->lblZielpfad->setText(QStringLiteral("Die Sicherung erfolgt auf den Zielpfad: ") +
                             config.zielpfad);
    ui->lblZielpfad0->setVisible(true);
    ui->lblZielpfad0->clear();

    // These config counters are shared with the run. They are reset here, together with the ones
    // further down, so each dialog starts from zero.
    config.quellzeileaktuell = 0;

    // The source folders, and beside each one what its copy came to.
    QTableWidget* table = ui->tableWidgetSicherungenDetails2;
    table->clear();
    table->setSortingEnabled(false);
    table->setRowCount(int(config.quelltabelle.size()));
    table->setColumnCount(2);
    table->horizontalHeader()->setStyleSheet(QString::fromUtf8(kHeaderStyle));
    table->setColumnWidth(0, 20);
    // The paths take what the result column leaves.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setColumnWidth(1, kResultColumnWidth);
    table->verticalHeader()->setVisible(false);
    auto* header = new QTableWidgetItem(QStringLiteral("Quellpfade"));
    header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->setHorizontalHeaderItem(0, header);
    auto* resultHeader = new QTableWidgetItem(QStringLiteral("Ergebnis"));
    resultHeader->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->setHorizontalHeaderItem(1, resultHeader);
    // Column 0 holds each entry's first value (its path). Column 1 starts as an empty item,
    // because onFolderStarting and onFolderFinished look it up with item(index, 1) and skip a row
    // without one.
    for (int row = 0; row < config.quelltabelle.size(); ++row) {
        table->setItem(row, 0, cellWithTooltip(config.quelltabelle.at(row).value(0)));
        table->setItem(row, 1, new QTableWidgetItem);
    }
    table->setEnabled(false);
    // Disabled only against clicks: the paths and results must stay readable.
    QPalette readable = table->palette();
    // The active text colours are copied into the disabled group, so the disabled table draws its
    // text like an enabled one.
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        readable.setColor(QPalette::Disabled, role, readable.color(QPalette::Active, role));
    table->setPalette(readable);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);

    config.quellordnerzahl = table->rowCount();
    config.copied_files_sum = 0;
    config.dateienkopiertgesamt = 0;
    ui->lblQuellordnerzahl->setText(
        QStringLiteral("Anzahl der Quellordner: %1").arg(config.quellordnerzahl));

    // showLabelSoon starts the timer only when it is idle, so a steady stream of texts cannot keep
    // postponing the update.
    m_labelTimer.setSingleShot(true);
    m_labelTimer.setInterval(kLabelIntervalMs);
    connect(&m_labelTimer, &QTimer::timeout, this, &ModalDialog::flushLabels);

    connect(m_run, &BackupRun::folderStarting, this, &ModalDialog::onFolderStarting);
    connect(m_run, &BackupRun::workerStarted, this, &ModalDialog::onWorkerStarted);
    connect(m_run, &BackupRun::status, this,
            [this](const QString& text) { showLabelSoon(ui->lblBemerkung, text); });
    connect(m_run, &BackupRun::folderFinished, this, &ModalDialog::onFolderFinished);
    connect(m_run, &BackupRun::ended, this, &ModalDialog::onRunEnded);
    connect(m_run, &BackupRun::protocolFailed, this, &ModalDialog::onProtocolFailed);
    // This handles finished, which is separate from ended: the lock is held until the run has
    // recorded itself, and only then does the main window switch to tab index 1.
    connect(m_run, &BackupRun::finished, this, [this] {
        m_setLock.reset(); // the run has recorded itself: the set may run again
        m_main->ui->tabWidget->setCurrentIndex(1);
    });
}

ModalDialog::~ModalDialog() = default;

bool ModalDialog::runInProgress() const {
    return m_run->inProgress();
}

// The dialog runs only once. onRunEnded leaves Start disabled, and Close stays disabled until the
// run has ended.
void ModalDialog::on_btnStart_click() {
    ui->btnSchliessen->setEnabled(false);
    ui->btnStart->setEnabled(false);
    ui->btnStop->setEnabled(true);
    m_run->start();
}

void ModalDialog::onFolderStarting(int index, const QString& source) {
    ui->tableWidgetSicherungenDetails2->selectRow(index);
    if (QTableWidgetItem* result = ui->tableWidgetSicherungenDetails2->item(index, 1))
        result->setText(QStringLiteral("läuft…"));
    flushLabels(); // the previous folder's texts must not overwrite this one
    ui->lblZielpfad0->setText(QStringLiteral("Die Quelldateien aus ") + source +
                              QStringLiteral(" werden gesammelt..."));
}

// The worker emits from its own thread, so these automatic connections are queued and the slots
// run in the dialog's thread. Progress goes straight to the bar, and both text signals go through
// the label buffer.
void ModalDialog::onWorkerStarted(FolderCopyThread* worker) {
    connect(worker, &FolderCopyThread::progress, ui->progress, &QProgressBar::setValue);
    connect(worker, &FolderCopyThread::label, this,
            [this](const QString& text) { showLabelSoon(ui->lblBemerkung, text); });
    connect(worker, &FolderCopyThread::label0, this,
            [this](const QString& text) { showLabelSoon(ui->lblZielpfad0, text); });
    emit workerStarted(worker);
}

void ModalDialog::onFolderFinished(int index) {
    // Both the folder list and the cell are checked before use, so an index past either changes
    // nothing.
    if (index >= m_run->folders().size())
        return;
    QTableWidgetItem* cell = ui->tableWidgetSicherungenDetails2->item(index, 1);
    if (!cell)
        return;
    const BackupRun::Folder& folder = m_run->folders().at(index);
    const QString text = folderSummary(folder.started, folder.outcome, folder.result);
    cell->setText(text);
    // The tooltip shows the folder's outcome text where there is one, otherwise the summary
    // itself.
    cell->setToolTip(folder.outcome.isEmpty() ? text : folder.outcome);
    using Outcome = copy_engine::FolderResult::Outcome;
    const copy_engine::FolderResult& r = folder.result;
    // Failed or WithProblems gives red. Otherwise a stop, any changed or unmarked file, or a
    // folder that never started gives orange. For example, a folder without problems but with
    // r.changed = 3 turns orange; only a fully clean folder stays green.
    QColor colour = kColourOk;
    if (r.outcome == Outcome::Failed || r.outcome == Outcome::WithProblems)
        colour = kColourError;
    else if (r.outcome == Outcome::Stopped || r.changed > 0 || r.notMarked > 0 || !folder.started)
        colour = kColourWarning;
    cell->setForeground(colour);
}

void ModalDialog::onRunEnded() {
    // Pending texts are applied first, so no late status can land after the end texts.
    flushLabels();
    ui->lblDateienKopiert->setText(m_run->outcomeText());
    switch (m_run->tone()) {
    case BackupRun::Tone::Ok:
        ui->lblDateienKopiert->setStyleSheet(QString::fromUtf8(kStyleOk));
        break;
    case BackupRun::Tone::Warning:
        ui->lblDateienKopiert->setStyleSheet(QString::fromUtf8(kStyleWithErrors));
        break;
    case BackupRun::Tone::Stopped:
        ui->lblDateienKopiert->setStyleSheet(QString::fromUtf8(kStyleStopped));
        break;
    }

    ui->btnSchliessen->setEnabled(true);
    ui->btnStop->setEnabled(false);
    ui->btnStart->setEnabled(false);

    ui->lblKopierdauer->setText(QStringLiteral("Der Kopiervorgang dauerte ") +
                                m_run->durationText());
    showProblems();
}

// Lists every problem of every folder in folder order, one row each. With no problems it returns
// at once, leaving the list and its label as the form set them.
void ModalDialog::showProblems() {
    QTableWidget* list = ui->tableWidgetNichtGesichert;
    const int count = m_run->problemCount();
    if (count == 0)
        return;
    list->clear();
    list->setColumnCount(2);
    // The rows are counted by problemCount(), and the loop below fills them from each folder's
    // result.problems.
    list->setRowCount(count);
    list->setHorizontalHeaderLabels({QStringLiteral("Eintrag"), QStringLiteral("Grund")});
    list->horizontalHeader()->setStyleSheet(QString::fromUtf8(kHeaderStyle));
    list->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->setColumnWidth(1, kResultColumnWidth);
    list->verticalHeader()->setVisible(false);
    int row = 0;
    for (const BackupRun::Folder& folder : m_run->folders()) {
        for (const copy_engine::EntryProblem& problem : folder.result.problems) {
            list->setItem(row, 0, cellWithTooltip(problem.path));
            auto* reason = new QTableWidgetItem(problem.reason);
            reason->setToolTip(reportLine(problem));
            list->setItem(row, 1, reason);
            ++row;
        }
    }
    // A count of 1 reads "Eintrag wurde" and any other count "Einträge wurden". An empty
    // reportPath means the list was not saved, so reportError is shown instead of a place.
    QString text =
        QStringLiteral("%1 %2 nicht gesichert oder nicht als gesichert markiert.")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("Eintrag wurde") : QStringLiteral("Einträge wurden"));
    text +=
        m_run->reportPath().isEmpty()
            ? QStringLiteral(" Die Liste konnte nicht gespeichert werden: ") + m_run->reportError()
            : QStringLiteral(" Die Liste steht in ") +
                  QDir::toNativeSeparators(m_run->reportPath());
    ui->lblNichtGesichert->setText(text);
    ui->lblNichtGesichert->setVisible(true);
    list->setVisible(true);
    // As high as its rows (up to a few; more scroll), and room for it without squeezing the
    // folders above it, as far as the screen allows.
    const int rows = std::min(count, 6);
    list->setMaximumHeight(list->horizontalHeader()->height() +
                           rows * list->verticalHeader()->defaultSectionSize() +
                           2 * list->frameWidth() + 2);
    list->setMinimumHeight(list->maximumHeight());
    // The layout is activated first so that sizeHint counts the list just made visible. The dialog
    // only grows, is capped at the free screen height, and is moved up to keep its bottom on
    // screen; the top check comes last, so the title bar stays reachable.
    layout()->activate();
    QRect frame = geometry();
    frame.setHeight(std::max(height(), sizeHint().height()));
    if (const QScreen* shown = screen()) {
        const QRect free = shown->availableGeometry();
        frame.setHeight(std::min(frame.height(), free.height()));
        if (frame.bottom() > free.bottom())
            frame.moveBottom(free.bottom());
        if (frame.top() < free.top())
            frame.moveTop(free.top());
    }
    setGeometry(frame);
}

void ModalDialog::onProtocolFailed(const QString& error) {
    // Once the dialog is no longer shown, for example when a run ends after it was closed, the
    // message appears over the main window instead.
    QMessageBox::critical(isVisible() ? static_cast<QWidget*>(this) : m_main,
                          QStringLiteral("Protkoll einfügen..."),
                          QStringLiteral("Beim Speichern ist ein Fehler aufgetreten:\n ") + error);
}

void ModalDialog::on_btnStop_click() {
    m_run->stop();
}

void ModalDialog::closeEvent(QCloseEvent* event) {
    // The main window is synced to config.backup_zeile before the guard, so this happens even when
    // the close is refused.
    QTableWidget* sets = m_main->ui->tableWidgetSicherungen;
    sets->setCurrentCell(config.backup_zeile, 0);
    m_main->on_zeileGeklicktSicherungen(config.backup_zeile, 0);

    // Zero means a copy is still running: the close is ignored and the dialog stays open.
    if (config.kopieraktion_beendet == 0) {
        QMessageBox::warning(this, QStringLiteral("Bitte warten"),
                             QStringLiteral("Kopieren läuft noch, bitte nicht schließen!"));
        event->ignore();
        return;
    }
    event->accept();
}

void ModalDialog::reject() {
    close();
}

void ModalDialog::finishRun() {
    m_run->finishNow();
    // Pending texts are applied here, because after a blocking finish no timer tick may come
    // before the dialog goes.
    flushLabels();
}

void ModalDialog::showLabelSoon(QLabel* label, const QString& text) {
    // Any label other than lblBemerkung counts as lblZielpfad0; only these two are passed in. A
    // newer text replaces a pending one, so each label shows only its latest.
    if (label == ui->lblBemerkung) {
        m_pendingBemerkung = text;
        m_hasPendingBemerkung = true;
    } else {
        m_pendingZielpfad0 = text;
        m_hasPendingZielpfad0 = true;
    }
    if (!m_labelTimer.isActive())
        m_labelTimer.start();
}

void ModalDialog::flushLabels() {
    // The timer is stopped first, so a forced flush is not followed by a timeout with nothing to
    // apply. A label changes only when a text is pending for it.
    m_labelTimer.stop();
    if (m_hasPendingBemerkung) {
        ui->lblBemerkung->setText(m_pendingBemerkung);
        m_hasPendingBemerkung = false;
    }
    if (m_hasPendingZielpfad0) {
        ui->lblZielpfad0->setText(m_pendingZielpfad0);
        m_hasPendingZielpfad0 = false;
    }
}
