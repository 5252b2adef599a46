#include "column_fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

ColumnFit::ColumnFit(QTableView* table, QList<int> stretchColumns)
    : QObject(table), m_table(table), m_stretch(std::move(stretchColumns)) {
    // The viewport, not the table: it narrows when the vertical scroll bar comes.
    table->viewport()->installEventFilter(this);
}

void ColumnFit::install(QTableView* table, QList<int> stretchColumns) {
    new ColumnFit(table, std::move(stretchColumns));
}

void ColumnFit::setWidths(QTableView* table, const QList<int>& widths) {
    if (auto* fit = table->findChild<ColumnFit*>(QString(), Qt::FindDirectChildrenOnly)) {
        fit->m_widths = widths;
        fit->fit();
        return;
    }
    for (int c = 0; c < widths.size(); ++c)
        table->setColumnWidth(c, widths.at(c));
}

bool ColumnFit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == m_table->viewport())
        fit();
    return QObject::eventFilter(watched, event);
}

void ColumnFit::fit() {
    int total = 0;
    for (int w : m_widths)
        total += w;
    QList<int> stretch;
    int stretchTotal = 0;
    for (int c : m_stretch)
        if (c < m_widths.size()) {
            stretch.append(c);
            stretchTotal += m_widths.at(c);
        }
    const int extra = qMax(0, m_table->viewport()->width() - total);

    // Shared in proportion to the set widths; the last stretching column takes what
    // rounding leaves, so the columns end exactly at the view's edge.
    int given = 0;
    for (int c = 0; c < m_widths.size(); ++c) {
        int width = m_widths.at(c);
        const qsizetype at = stretch.indexOf(c);
        if (at >= 0 && extra > 0) {
            const int share = at == stretch.size() - 1
                                  ? extra - given
                                  : int(qint64(extra) * m_widths.at(c) / qMax(1, stretchTotal));
            given += share;
            width += share;
        }
        m_table->setColumnWidth(c, width);
    }
}
