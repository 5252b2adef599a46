#pragma once

#include <QList>
#include <QObject>

class QTableView;

// A table's set column widths are the least its columns get. Width the view has beyond them
// goes to the stretching columns (the paths), so the table leaves no grey space and long
// paths show whole; in a narrower view the columns keep their set widths and the table
// scrolls.
class ColumnFit : public QObject {
    Q_OBJECT

public:
    // Fits the table's columns from now on; the fit lives as long as the table.
    static void install(QTableView* table, QList<int> stretchColumns);
    // The columns' set widths, applied at once (with the extra width of the view).
    static void setWidths(QTableView* table, const QList<int>& widths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ColumnFit(QTableView* table, QList<int> stretchColumns);
    void fit();

    QTableView* m_table;
    QList<int> m_stretch;
    QList<int> m_widths;
};
