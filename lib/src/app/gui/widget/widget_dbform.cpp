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

#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace qx {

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
