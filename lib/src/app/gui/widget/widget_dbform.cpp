#include "app/gui/widget/widget_dbform.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "qx/db/records.h"

#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace qx {

void dbform_options_dropdown(QToolButton* button, QWidget* panel, QWidget* owner)
{
    auto* action = new QWidgetAction(owner);
    action->setDefaultWidget(panel);
    auto* menu = new QMenu(owner);
    menu->addAction(action);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
}

bool dbform_setup_table(QTableView* table, QAbstractItemModel* model, int sortColumn, const buffer_t& state)
{
    table->setModel(model);
    table->setSortingEnabled(true);
    table->sortByColumn(sortColumn, Qt::AscendingOrder);
    table->verticalHeader()->hide();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QHeaderView* header = table->horizontalHeader();
    const bool stored = state.num_bytes > 0;
    // A state the header cannot take is ignored: the columns keep their default layout.
    if (stored)
        header->restoreState(
            QByteArray(reinterpret_cast<const char*>(state.ptr), static_cast<qsizetype>(state.num_bytes)));
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    return stored;
}

void dbform_save_header(QTableView* table, buffer_t& state)
{
    const QByteArray bytes = table->horizontalHeader()->saveState();
    buffer_set(state, bytes.constData(), static_cast<uint64_t>(bytes.size()));
}

QMenu* dbform_columns_menu(QTableView* table, const char* const* names, int count, QWidget* owner)
{
    auto* menu = new QMenu(owner);
    for (int c = 0; c < count; ++c) {
        QAction* action = menu->addAction(QString::fromLatin1(names[c]));
        action->setCheckable(true);
        action->setData(c);
        action->setChecked(!table->horizontalHeader()->isSectionHidden(c));
    }
    return menu;
}

void dbform_command_menu(QPushButton* button, Actions* actions,
                         std::initializer_list<std::pair<QString, void (Actions::*)()>> entries, QWidget* owner)
{
    auto* menu = new QMenu(owner);
    for (const auto& entry : entries) {
        auto* action = new QAction(entry.first, owner);
        QObject::connect(action, &QAction::triggered, actions, entry.second);
        menu->addAction(action);
    }
    button->setMenu(menu);
}

void dbform_fill_frame(QWidget* frame, QWidget* content)
{
    auto* layout = new QVBoxLayout(frame);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    if (drawing_supported())
        layout->addWidget(content);
}

gpuphoto_t* dbform_draw_photo(gpu_t* gpu, gpuview_t* view, const UIState* ui, const PhotoRecord& photo,
                              const CameraMetadataRecord& metadata, Rect2* photoRect, bool* drawn)
{
    *drawn = false;
    gpuphoto_t* gp = photo.id.isValid() ? gputracker_photo(gpu_get_tracker(*gpu), photo.id) : nullptr;
    if (!gp)
        return nullptr;
    const Options* options = panel_options();
    const bool applyPhoto = options && options->preview.applyPhotoRotation;
    const bool applyCamera = options && options->preview.applyCameraRotation;
    const Rect2 viewRect(ui->width, ui->height);
    auto fitted = [&](const imageinfo_t* info, uint32_t w, uint32_t h, Orientation& orientation) {
        orientation = compute_display_orientation(info, photo, metadata, applyPhoto, applyCamera, false);
        const bool swap = orientation_swaps_axes(orientation);
        return Rect2(float(swap ? h : w), float(swap ? w : h)).fitInto(viewRect);
    };
    Orientation orientation = ORIENTATION_None;
    *photoRect = fitted(nullptr, photo.width, photo.height, orientation);
    gputexture_t* texture = gpuphoto_texture_for_rect(*gp, *photoRect, orientation);
    if (!texture || !gputexture_is_loaded(*texture))
        return gp;
    gpuview_use_texture(*view, texture);
    gputexture_touch(*texture);
    *photoRect = fitted(&texture->info, texture->info.width, texture->info.height, orientation);
    gpunanovg_draw_texture(static_cast<NVGcontext*>(gpu->nanovg_ctx), *texture, Rect2(1.0f, 1.0f), *photoRect,
                           orientation, 1.0f);
    *drawn = true;
    return gp;
}

}  // namespace qx
