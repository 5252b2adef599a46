#include "frm01kopieren_code.h"

#include "app_paths.h"
#include "config.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "fspath.h"
#include "run_preparation.h"
#include "system_name.h"
#include "mainwindow.h"
#include "trace.h"
#include "ui_frm00start.h"
#include "ui_frm01kopieren.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPalette>

#include <filesystem>

namespace {
const char kIntro[] = "Diese Verzeichnisse sind incl. Unterverzeichnissen zum Sichern vorgesehen: ";
const char kHeaderStyle[] = "QHeaderView::section { background-color: lightblue; color: black; "
                            "font-weight: bold; font:10pt; }";
const char kStyleOk[] = "color: rgb(0, 170, 127);";
const char kStyleStopped[] = "color: rgb(255, 0, 0);";
const char kStyleWithErrors[] = "color: rgb(204, 102, 0);";
constexpr int kLabelIntervalMs = 50;

QString errorFolderSuffix(int count) {
    if (count == 0)
        return QString();
    return QStringLiteral(" – %1 Quellordner mit %2")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("Fehler") : QStringLiteral("Fehlern"));
}
} // namespace

QString runDestination(const QString& ziel, const QString& runFolder, const QString& quelle) {
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(quelle));
    QString name = cleaned.section(QLatin1Char('/'), -1);
    // "." and ".." name no folder of their own; never let them lead out of the run folder.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.clear();
    const QString run = QDir(ziel).filePath(runFolder);
    return name.isEmpty() ? run : QDir(run).filePath(name);
}

ModalDialog::ModalDialog(MainWindow* parent)
    : QDialog(parent), ui(new Ui::frm01kopieren), m_main(parent) {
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

    config.quellzeileaktuell = 0;

    QTableWidget* table = ui->tableWidgetSicherungenDetails2;
    table->clear();
    table->setSortingEnabled(false);
    table->setRowCount(int(config.quelltabelle.size()));
    table->setColumnCount(1);
    table->horizontalHeader()->setStyleSheet(QString::fromUtf8(kHeaderStyle));
    table->setColumnWidth(0, 20);
    // The one column still spans the table, whatever its nominal width.
    table->horizontalHeader()->setStretchLastSection(true);
    auto* header = new QTableWidgetItem(QStringLiteral("Quellpfade"));
    header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->setHorizontalHeaderItem(0, header);
    for (int row = 0; row < config.quelltabelle.size(); ++row)
        table->setItem(row, 0, new QTableWidgetItem(config.quelltabelle.at(row).value(0)));
    table->setEnabled(false);
    // Disabled only against clicks: the paths must stay readable.
    QPalette readable = table->palette();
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

    m_labelTimer.setSingleShot(true);
    m_labelTimer.setInterval(kLabelIntervalMs);
    connect(&m_labelTimer, &QTimer::timeout, this, &ModalDialog::flushLabels);
}

ModalDialog::~ModalDialog() {
    // No thread may outlive the object it runs in.
    if (m_worker && m_worker->isRunning()) {
        m_worker->stop();
        m_worker->wait();
    }
}

void ModalDialog::on_btnStart_click() {
    ui->btnSchliessen->setEnabled(false);
    ui->btnStart->setEnabled(false);
    ui->btnStop->setEnabled(true);

    m_start = localNow();
    const bool zuwachs = config.backup_mode.load() == BackupMode::Zuwachs;
    config.kopierbem = zuwachs ? QStringLiteral("Zuwachs-Sich. ") : QStringLiteral("Voll-Sich. ");
    config.zielhauptordner = formatLocal(m_start, zuwachs ? "%Y-%m-%d_%H-%M-%S_ZuwachsSicherung"
                                                          : "%Y-%m-%d_%H-%M-%S_VollSicherung");
    config.kopieraktion_beendet = 0;
    config.abbruch = 0;
    m_runActive = true;
    m_errorFolders = 0;

    if (config.quellordnerzahl == 0) {
        // Nothing to copy: the run ends at once and is recorded with 0 files.
        QMetaObject::invokeMethod(this, &ModalDialog::sicherung_fertig, Qt::QueuedConnection);
        return;
    }
    // Change marking: an incremental run first has the companion mark what it has pending
    // (without blocking the window); without an answer each worker catches up itself.
    if (watch::askCompanionBeforeRun(copy_engine::systemName(), config.backup_mode.load())) {
        askCompanionThenCopy();
        return;
    }
    fctKopieren();
}

void ModalDialog::askCompanionThenCopy() {
    auto* flush = new watch::CompanionFlush(this);
    connect(flush, &watch::CompanionFlush::done, this, [this, flush](bool answered) {
        flush->deleteLater();
        m_catchUpInWorker = !answered;
        if (config.abbruch == 1) // stopped while waiting: the run ends as stopped
            sicherung_fertig();
        else
            fctKopieren();
    });
    ui->lblBemerkung->setText(watch::askingCompanionStatus());
    flush->start();
}

void ModalDialog::fctKopieren() {
    QTableWidget* table = ui->tableWidgetSicherungenDetails2;
    const QTableWidgetItem* item = table->item(config.quellzeileaktuell, 0);
    table->selectRow(config.quellzeileaktuell);
    config.quellpfad = item ? item->text() : QString();
    flushLabels(); // the previous folder's texts must not overwrite this one
    ui->lblZielpfad0->setText(QStringLiteral("Die Quelldateien aus ") + config.quellpfad +
                              QStringLiteral(" werden gesammelt..."));
    sicherung_thread(config.quellpfad, config.zielpfad);
}

void ModalDialog::sicherung_thread(const QString& quelle, const QString& ziel) {
    const QString dest = runDestination(ziel, config.zielhauptordner, quelle);
    trace(QStringLiteral("Zielordner:  ") + dest);
    try {
        std::filesystem::create_directories(toFsPath(dest));
    } catch (const std::filesystem::filesystem_error& e) {
        endFolderWithError(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (quelle.isEmpty()) {
        // An empty entry has nothing to copy; go on with the next folder.
        QMetaObject::invokeMethod(this, &ModalDialog::sicherung_fertig, Qt::QueuedConnection);
        return;
    }

    releaseWorker();
    m_worker = std::make_unique<FolderCopyThread>(quelle, dest);
    // A target inside a source must not be copied into itself run after run.
    QStringList excluded{QFileInfo(ziel).absoluteFilePath()};
    const QString canonical = QFileInfo(ziel).canonicalFilePath();
    if (!canonical.isEmpty() && !excluded.contains(canonical))
        excluded << canonical;
    m_worker->setExcludedFolders(excluded);
    m_worker->setCatchUpFirst(m_catchUpInWorker);

    FolderCopyThread* w = m_worker.get();
    connect(w, &FolderCopyThread::progress, ui->progress, &QProgressBar::setValue);
    connect(w, &FolderCopyThread::finished, this, &ModalDialog::onWorkerFinished);
    connect(w, &FolderCopyThread::label, this,
            [this](const QString& text) { showLabelSoon(ui->lblBemerkung, text); });
    connect(w, &FolderCopyThread::label0, this,
            [this](const QString& text) { showLabelSoon(ui->lblZielpfad0, text); });
    emit workerStarted(w);
    w->start();
}

void ModalDialog::endFolderWithError(const QString& error) {
    const QString text = QStringLiteral("Fehler: ") + error;
    trace(text);
    flushLabels();
    ui->lblBemerkung->setText(text);
    ++m_errorFolders;
    QMetaObject::invokeMethod(this, &ModalDialog::sicherung_fertig, Qt::QueuedConnection);
}

void ModalDialog::onWorkerFinished(const QString& outcome) {
    if (outcome.startsWith(QLatin1String("Fehler: ")))
        ++m_errorFolders;
    sicherung_fertig();
}

void ModalDialog::releaseWorker() {
    if (m_worker) {
        m_worker->wait();
        m_worker.reset();
    }
}

void ModalDialog::sicherung_fertig() {
    config.quellzeileaktuell += 1;
    if (config.quellordnerzahl > config.quellzeileaktuell && config.kopieraktion_beendet == 0) {
        fctKopieren();
        return;
    }
    config.kopieraktion_beendet = 1;

    const QString suffix = errorFolderSuffix(m_errorFolders);
    if (config.abbruch == 1) {
        const long long n = config.copied_files_sum;
        ui->lblDateienKopiert->setText(
            QStringLiteral("Datensicherung abgebrochen! Es konnten nur %1 Dateien kopiert werden.")
                .arg(n) +
            suffix);
        ui->lblDateienKopiert->setStyleSheet(QString::fromUtf8(kStyleStopped));
        config.kopierbem += QStringLiteral("Abbruch-%1 Dateien kopiert").arg(n) + suffix;
    } else {
        const long long n = config.dateienkopiertgesamt;
        ui->lblDateienKopiert->setText(
            QStringLiteral("Datensicherung abgeschlossen! %1 Dateien wurden insgesamt kopiert")
                .arg(n) +
            suffix);
        ui->lblDateienKopiert->setStyleSheet(
            QString::fromUtf8(m_errorFolders ? kStyleWithErrors : kStyleOk));
        config.kopierbem +=
            QStringLiteral("ok-%1 Dateien wurden insgesamt kopiert").arg(n) + suffix;
    }

    ui->btnSchliessen->setEnabled(true);
    ui->btnStop->setEnabled(false);
    ui->btnStart->setEnabled(false);

    m_stop = localNow();
    ui->lblKopierdauer->setText(QStringLiteral("Der Kopiervorgang dauerte ") +
                                formatDauer(microsecondsBetween(m_start, m_stop)));

    fctProtokoll_speichern();
    m_main->ui->tabWidget->setCurrentIndex(1);
    m_runActive = false;
}

void ModalDialog::fctProtokoll_speichern() {
    QString error;
    try {
        DbConnection conn(app_paths::get_db_path());
        conn.begin();
        conn.exec(QStringLiteral("INSERT INTO tblProtokoll (p_zielordner, p_anzahldateien, "
                                 "p_zeitstart, p_zeitstop, p_datum, p_bem, p_b_id) VALUES (?, ?, "
                                 "?, ?, ?, ?, ?);"),
                  {config.ziellaufwerk + QLatin1Char('/') + config.zielhauptordner,
                   qint64(config.dateienkopiertgesamt.load()), formatStamp(m_start),
                   formatStamp(m_stop), formatLocal(localNow(), "%Y-%m-%d"), config.kopierbem,
                   config.backupid});
        conn.commit();
        return;
    } catch (const DbError& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    }
    trace(QStringLiteral("Fehler beim Speichern: ") + error);
    QMessageBox::critical(isVisible() ? static_cast<QWidget*>(this) : m_main,
                          QStringLiteral("Protkoll einfügen..."),
                          QStringLiteral("Beim Speichern ist ein Fehler aufgetreten:\n ") + error);
}

void ModalDialog::on_btnStop_click() {
    if (m_worker)
        m_worker->stop();
    config.abbruch = 1;
    config.kopieraktion_beendet = 1;
    trace(QStringLiteral("abbruch über Button btnStop"));
}

void ModalDialog::closeEvent(QCloseEvent* event) {
    QTableWidget* sets = m_main->ui->tableWidgetSicherungen;
    sets->setCurrentCell(config.backup_zeile, 0);
    m_main->on_zeileGeklicktSicherungen(config.backup_zeile, 0);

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
    if (!m_runActive)
        return;
    if (config.kopieraktion_beendet == 0)
        on_btnStop_click();
    while (m_runActive) {
        if (m_worker)
            m_worker->wait();
        // Deliver what the worker sent, in order; its completion ends the run and writes
        // the entry.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::WaitForMoreEvents);
    }
    flushLabels();
}

void ModalDialog::showLabelSoon(QLabel* label, const QString& text) {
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
