#include "frm01kopieren_code.h"

#include "app_paths.h"
#include "config.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "mainwindow.h"
#include "run_folder.h"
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

QString changedFilesSuffix(long long count) {
    if (count == 0)
        return QString();
    return QStringLiteral(" – %1 %2 beim Kopieren geändert")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"));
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
    config.zielhauptordner = runFolderName(m_start, config.backup_mode.load());
    config.kopieraktion_beendet = 0;
    config.abbruch = 0;
    m_runActive = true;
    m_errorFolders = 0;
    m_changedFiles = 0;

    if (config.quellordnerzahl == 0) {
        // Nothing to copy: the run ends at once and is recorded with 0 files.
        QMetaObject::invokeMethod(this, &ModalDialog::sicherung_fertig, Qt::QueuedConnection);
        return;
    }
    fctKopieren();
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
    // The worker makes the destination once it has found the source, so that a missing
    // source (an unplugged stick) leaves nothing behind in the target.
    if (quelle.isEmpty()) {
        // An empty entry has nothing to copy; go on with the next folder.
        QMetaObject::invokeMethod(this, &ModalDialog::sicherung_fertig, Qt::QueuedConnection);
        return;
    }

    releaseWorker();
    m_worker = std::make_unique<FolderCopyThread>(quelle, dest);
    // A target inside a source (or the source itself) must not be copied into itself run
    // after run.
    QStringList excluded{QFileInfo(ziel).absoluteFilePath()};
    const QString canonical = QFileInfo(ziel).canonicalFilePath();
    if (!canonical.isEmpty() && !excluded.contains(canonical))
        excluded << canonical;
    m_worker->setExcludedFolders(excluded);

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

void ModalDialog::onWorkerFinished(const QString& outcome) {
    if (outcome.startsWith(QLatin1String("Fehler: ")))
        ++m_errorFolders;
    // The worker sends nothing after its outcome but its closing label; its result is
    // complete once its thread has ended.
    if (m_worker) {
        m_worker->wait();
        m_changedFiles += m_worker->result().changed;
    }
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

    const QString suffix = errorFolderSuffix(m_errorFolders) + changedFilesSuffix(m_changedFiles);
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
            QString::fromUtf8(m_errorFolders || m_changedFiles ? kStyleWithErrors : kStyleOk));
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
