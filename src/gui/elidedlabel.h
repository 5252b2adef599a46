#pragma once

#include <QLabel>

// A one-line label that shows a text too long for it elided in the middle (a path keeps
// its beginning and its file name) and the whole text as its tooltip. text() stays the
// whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool elided() const;
};
