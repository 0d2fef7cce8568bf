// What the database windows share: the table set-up, the header state kept in a byte option, the
// column chooser and the options pop-up of the options tool button. GUI thread only.
#pragma once

#include <QLayout>
#include <QList>
#include <QStringList>

class QComboBox;
class QHeaderView;
class QString;
class QMenu;
class QObject;
class QTableView;
class QToolButton;
class QWidget;

namespace qx {

struct OptionBytes;

// Rows selected whole with extended selection, per-pixel scrolling, alternating colours, the vertical
// scroll bar always on, sorted by sortColumn ascending. A text editor the table opens in a cell starts
// with its whole text selected, whether a click, a double-click, F2 or a typed key opened it.
void setup_db_table(QTableView* table, int sortColumn);
// Restores the header from the option when it holds anything, then makes the sections movable,
// interactive and the last one stretching.
void restore_header_state(QHeaderView* header, const OptionBytes& state);
void save_header_state(const QHeaderView* header, OptionBytes& state);
// Sizes the columns to their content when the table is first shown and whenever rows come in, until
// the user takes hold of the header (a press on it): a window without a stored header state then
// shows its texts whole instead of cutting the last columns off. With keepVisible (a column), the
// columns left of it narrow (eliding their texts) so that it ends inside the viewport, also when the
// window narrows later. Call after setModel.
void fit_columns_to_content(QTableView* table, int keepVisible = -1);
// One checkable entry per name, carrying its column number and checked while that section shows;
// toggling an entry calls receiver's slot (a SLOT() text taking a bool).
QMenu* make_column_chooser(const QStringList& names, const QHeaderView* header, QObject* receiver, const char* slot);
// The column that a column-chooser entry (the sender of a toggle) stands for; -1 for anything else.
int column_of_sender(const QObject* sender);
// Makes current the item with exactly this text; no such item leaves the current one.
void set_current_text(QComboBox* combo, const QString& text);
// The panel becomes the only entry of an instant pop-up menu of the button.
void attach_options_popup(QToolButton* button, QWidget* panel, QWidget* owner);

// Lays its items out in rows, right-aligned, starting a new row where the next item would reach past
// the width: a bar of filters fits a narrow dock by growing a row, never by cutting its end off or
// widening the dock. Its height follows from the width (heightForWidth); its narrowest is its widest
// item.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // The height the items take in `rect`, placing them there when `place`.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> m_items;
};

}  // namespace qx
