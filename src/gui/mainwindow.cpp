#include "mainwindow.h"

#include "app_paths.h"
#include "const.h"
#include "frm01kopieren_code.h"
#include "gui_support.h"
#include "trace.h"
#include "ui_frm00start.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryFile>
#include <QTimer>

#include <stdexcept>

bool MainWindow::startupUpdateCheck = true;

namespace {
const char kTitleText[] = "Datensicherung - Movra9";
const char kTitleStyle[] = "color: white; background-color: darkgreen; padding: 4px;";

// The paths make their folders; one that cannot be made is shown in its place, so that
// looking at the info box never ends the program.
QString shownPath(QString (*path)()) {
    try {
        return path();
    } catch (const std::exception& e) {
        return QStringLiteral("Fehler: ") + QString::fromUtf8(e.what());
    }
}
} // namespace

namespace {
// Whatever is at the path belongs to the user, a dangling link included.
bool databaseFileThere(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

[[noreturn]] void seedingFailed(const QString& dbPath, const QString& why) {
    throw std::runtime_error(
        QStringLiteral("Die leere Datenbank konnte nicht nach %1 kopiert werden: %2")
            .arg(dbPath, why)
            .toStdString());
}
} // namespace

void ensure_database_exists() {
    const QString dbPath = app_paths::get_db_path();
    if (databaseFileThere(dbPath))
        return;
    const QString folder = QFileInfo(dbPath).absolutePath();
    app_paths::make_dirs(folder);
    QFile templ(app_paths::get_resource_path(QStringLiteral("data/zevaviv.db3")));
    if (!templ.open(QIODevice::ReadOnly))
        seedingFailed(dbPath, templ.errorString());
    const QByteArray content = templ.readAll();

    // Written under a name of its own and put in place whole, and only where no file is:
    // another start that seeds at the same moment must neither make this one fail nor
    // lose the file it placed (which may already hold a set).
    QTemporaryFile seed(QDir(folder).filePath(QStringLiteral("zevaviv.db3.XXXXXX")));
    if (!seed.open() || seed.write(content) != content.size() || !seed.flush())
        seedingFailed(dbPath, seed.errorString());
    seed.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (!seed.rename(dbPath)) {
        if (databaseFileThere(dbPath))
            return; // seeded by the other start
        seedingFailed(dbPath, seed.errorString());
    }
    seed.setAutoRemove(false); // it is the database now
    trace(QStringLiteral("Leere DB kopiert nach: ") + dbPath);
}

QString resource_path(const QString& relative) {
    return QStringLiteral(":/") + relative;
}

QString mainWindowTitle(const QString& dbPath) {
    return QString::fromUtf8(TITELINFO) + QLatin1Char(' ') + QString::fromUtf8(VERS) +
           QStringLiteral("  -  db-Pfad: ") + dbPath;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    ensure_database_exists();

    ui = std::make_unique<Ui::frm00start>();
    ui->setupUi(this);
    setWindowIcon(QIcon(resource_path(QStringLiteral("ressources/images/movra9.png"))));
    if (const QScreen* display = screen())
        setGeometry(startGeometry(size(), minimumSizeHint(), display->availableGeometry()));

    if (startupUpdateCheck)
        QTimer::singleShot(1000, this, &MainWindow::fctCheck_for_update);

    fctSteuerelemente_definieren();
    fctButtons_definieren();
    fctMenueleiste();

    grpBackuptyp2 = new QButtonGroup(this);
    grpBackuptyp2->addButton(ui->radVoll, 0);
    grpBackuptyp2->addButton(ui->radZuw, 1);
    connect(grpBackuptyp2, &QButtonGroup::idClicked, this, &MainWindow::on_backuptyp_clicked);

    setTitleBandNormal();
    ui->radVoll->setChecked(true);
    fctZeitplan_einrichten();

    fctTabelleBackups_fuellen(0);
    on_zeileGeklicktSicherungen(0, 0);
    fctDetailProtokoll_fuellen(ui->txtId->text());

    ui->tabWidget->setCurrentIndex(0);

    trace(QString());
    trace(QStringLiteral("DB-Pfad: ") + app_paths::get_db_path());
    trace(QStringLiteral("ConfigPfad: ") + app_paths::get_config_path());
    trace(QStringLiteral("Log-Pfad: ") + app_paths::get_log_dir());
}

MainWindow::~MainWindow() {
    // A check still waiting for the network goes first, so that no answer arrives in a
    // window that is half gone.
    delete updateStep;
}

void MainWindow::setTitleBandNormal() {
    ui->lblTitel1->setText(QString::fromUtf8(kTitleText));
    ui->lblTitel1->setStyleSheet(QString::fromUtf8(kTitleStyle));
}

void MainWindow::reportFailedChange(const QString& title, const QString& sentence,
                                    const QString& error) {
    QMessageBox::critical(this, title, sentence + QLatin1Char('\n') + error);
}

void MainWindow::msgboxInfo() {
    const QString text =
        QStringLiteral("Programmversion: ") + QString::fromUtf8(TITELINFO) + QStringLiteral(" - ") +
        QString::fromUtf8(VERS) + QStringLiteral("\n\nProgrammpfad: ") + app_paths::get_app_path() +
        QStringLiteral("\nDatenbankpfad: ") + shownPath(app_paths::get_db_path) +
        QStringLiteral("\n\nConfigpfad: ") + shownPath(app_paths::get_config_path) +
        QStringLiteral("\nLogpfad: ") + shownPath(app_paths::get_log_dir);
    QMessageBox::information(nullptr, QStringLiteral("Info..."), text);
}

void MainWindow::confirm_exit() {
    // The toolkit closes the main window first (through closeEvent), and a refused close
    // cancels the quit, so the button, the menu and the frame share one confirmation.
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!silent_quit) {
        const auto answer =
            QMessageBox::question(this, QStringLiteral("Beenden"),
                                  QStringLiteral("Möchtest du die Anwendung wirklich beenden?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    // A stopped run may still be finishing its current file: let it end and record
    // itself before the program goes.
    if (dialog && dialog->runInProgress()) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        dialog->finishRun();
        QApplication::restoreOverrideCursor();
    }
    event->accept();
}
