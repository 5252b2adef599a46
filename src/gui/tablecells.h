#pragma once

// Small helpers shared by the main window's three tables.

#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVariant>

#include <optional>

// A set id travels as decimal text; anything that is not a whole number names no saved set.
inline std::optional<qint64> parseWholeNumber(const QString& text) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// A database value shown as text; NULL shows as an empty cell. Long paths are elided in
// the view, so the tooltip carries the whole text.
inline QTableWidgetItem* textCell(const QVariant& value, Qt::Alignment align = {}) {
    const QString text = value.isNull() ? QString() : value.toString();
    auto* item = new QTableWidgetItem(text);
    if (!text.isEmpty())
        item->setToolTip(text);
    if (align)
        item->setTextAlignment(align);
    return item;
}

// A database value held as a number, so the column sorts numerically (9 before 10).
inline QTableWidgetItem* numberCell(const QVariant& value, Qt::Alignment align) {
    auto* item = new QTableWidgetItem;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        item->setData(Qt::DisplayRole, value.toLongLong());
        break;
    case QMetaType::Double:
        item->setData(Qt::DisplayRole, value.toDouble());
        break;
    default:
        if (!value.isNull())
            item->setData(Qt::DisplayRole, value.toString());
        break;
    }
    item->setTextAlignment(align);
    return item;
}

// Selects the whole row and makes its first cell current; an index outside the table
// changes nothing.
inline void selectTableRow(QTableWidget* table, int row) {
    if (row < 0 || row >= table->rowCount() || table->columnCount() == 0)
        return;
    table->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
