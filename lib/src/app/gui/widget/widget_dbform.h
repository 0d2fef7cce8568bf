// Small builders shared by the database windows' forms: named widgets, the expanding spacer of the
// button rows, and labels for catalogue text.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QString>

class QPushButton;
struct gpu_t;
struct gpuview_t;

namespace qx {

class Actions;
class UIState;
struct CameraMetadataRecord;
struct PhotoRecord;

template <typename W>
W* dbform_named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

inline QHBoxLayout* dbform_row(const char* name, int spacing = -1)
{
    auto* layout = dbform_named(new QHBoxLayout, name);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

inline QSpacerItem* dbform_spacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// A line of catalogue text in an info panel (a photo's name, its camera, a barcode's details), drawn on
// one line and cut to the room the panel gives it, with the whole text in its tool tip. Its size hints
// do not follow the text: a long name once widened the panel, and with it the dock and the main
// window's centre column, squeezing the docks beside it. text() keeps the whole text.
class InfoLabel : public QLabel {
public:
    // Cuts a text to `width` pixels; Qt's middle cut when none is set.
    using Elider = QString (*)(const QString& text, const QFontMetrics& metrics, int width);

    explicit InfoLabel(const QString& text = QString(), QWidget* parent = nullptr);
    void setElider(Elider elider) { m_elider = elider; }
    // The text as the label draws it at its present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QRect textRect() const;

    Elider m_elider = nullptr;
};

// Photo names come from scanned barcodes and camera names from the cameras: never rendered as markup,
// and as long as they come, so cut to the panel's width.
inline InfoLabel* dbform_plain_label(const char* name, const QString& text)
{
    auto* label = dbform_named(new InfoLabel(text), name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A menu of hub commands on a push button.
void dbform_command_menu(QPushButton* button, Actions* actions,
                         std::initializer_list<std::pair<QString, void (Actions::*)()>> entries, QWidget* owner);
// Puts the drawing widget into its frame, edge to edge, when the display can show it; otherwise the
// frame stays empty.
void dbform_fill_frame(QWidget* frame, QWidget* content);

struct gpuphoto_t;
// Draws a catalogued photo fitted and centred in the panel when its texture is loaded (a level is
// requested otherwise; *drawn tells which); the photo's place on screen goes to photoRect either way,
// and the orientation it is drawn with to *shown when given.
// The photo's GPU record, or null when the photo is not stored on this computer (nothing drawn).
gpuphoto_t* dbform_draw_photo(gpu_t* gpu, gpuview_t* view, const UIState* ui, const PhotoRecord& photo,
                              const CameraMetadataRecord& metadata, Rect2* photoRect, bool* drawn,
                              Orientation* shown = nullptr);

}  // namespace qx
