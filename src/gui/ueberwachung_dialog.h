#pragma once

#include <QDialog>
#include <QJsonObject>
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
    explicit UeberwachungDialog(QWidget* parent);
    // The companion's program the on-switch starts; by default the one next to this
    // program. Tests, whose programs live elsewhere, name it.
    static void setCompanionExecutable(const QString& path);
    ~UeberwachungDialog() override;

    void fctZustand_anzeigen();
    // The line on the companion's state, from its answer to "status".
    static QString zustandText(const QJsonObject& status);
    void on_btnEinschalten_click();
    void on_btnAusschalten_click();

    std::unique_ptr<Ui::frm02ueberwachung> ui;

private:
    void showSwitchError(const QString& what, const QString& error);
    static QString s_companion;
};
