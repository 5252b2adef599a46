#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class frm02ueberwachung;
}

// The small window of the menu entry "Änderungsüberwachung…": what the companion is doing
// for this user, and switching it on and off.
class UeberwachungDialog : public QDialog {
    Q_OBJECT

public:
    // `companion`: the companion's program; empty for the one next to this program.
    explicit UeberwachungDialog(QWidget* parent, const QString& companion = QString());
    ~UeberwachungDialog() override;

    void fctZustand_anzeigen();
    void on_btnEinschalten_click();
    void on_btnAusschalten_click();

    std::unique_ptr<Ui::frm02ueberwachung> ui;

private:
    void showSwitchError(const QString& what, const QString& error);
    QString m_companion;
};
