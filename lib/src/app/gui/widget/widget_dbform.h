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

// Photo names come from scanned barcodes and camera names from the cameras: never rendered as markup.
inline QLabel* dbform_plain_label(const char* name, const QString& text)
{
    auto* label = dbform_named(new QLabel(text), name);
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
// requested otherwise; *drawn tells which); the photo's place on screen goes to photoRect either way.
// The photo's GPU record, or null when the photo is not stored on this computer (nothing drawn).
gpuphoto_t* dbform_draw_photo(gpu_t* gpu, gpuview_t* view, const UIState* ui, const PhotoRecord& photo,
                              const CameraMetadataRecord& metadata, Rect2* photoRect, bool* drawn);

}  // namespace qx
