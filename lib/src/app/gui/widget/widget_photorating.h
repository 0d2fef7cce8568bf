// The star rating of a photo: a row of five stars that reports a click as a new rating, and the
// drop-down editor of the photo table's Rating column. Neither stores a rating itself: the shown value
// changes only when the photo row comes back updated.
#pragma once

#include <QStyledItemDelegate>
#include <QWidget>

namespace qx {

class PhotoRatingWidget : public QWidget {
    Q_OBJECT

public:
    explicit PhotoRatingWidget(QWidget* parent = nullptr);
    ~PhotoRatingWidget() override;

    // Values above 5 (and negative ones, compared unsigned) show as 5.
    void setRating(int rating);
    int rating() const { return m_rating; }
    int hoverIndex() const { return m_hoverIndex; }

    int starHeight() const;
    int starWidth() const { return starHeight() + 2; }
    // The star (0 to 4) under a point, -1 beside or outside the row.
    int starIndexAt(const QPoint& point) const;

    QSize sizeHint() const override;

signals:
    void ratingClicked(int rating);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_rating = 0;
    int m_hoverIndex = -1;
};

class PhotoRatingDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit PhotoRatingDelegate(QObject* parent = nullptr);
    ~PhotoRatingDelegate() override;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

public slots:
    void closeWidgetEditor();
};

}  // namespace qx
