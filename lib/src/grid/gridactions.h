// The grid actions: the entry points the command hub, the menus, the panels and the windows call with
// a selection. Each checks the selection (an invalid one does nothing), takes a private copy and runs
// the grid operation that sends the request; the actions with work of their own log, resolve and
// write the catalogue here. Main thread only.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"
#include "qx/db/recordid.h"

#include <cstdint>

struct grid_t;
struct gridoptions_t;
struct cameraselection_t;
struct photoselection_t;
struct nodeselection_t;
struct barcodeselection_t;

// The camera's name from its camera_metadata row; empty when it has none.
qx::String grid_camera_name(CameraId cameraId);

void grid_autofocus(grid_t& grid, const cameraselection_t& selection);
void grid_check_clocks(grid_t& grid, const cameraselection_t& selection);
void grid_connect(grid_t& grid, const cameraselection_t& selection);
void grid_disconnect(grid_t& grid, const cameraselection_t& selection);
void grid_enable_liveview(grid_t& grid, const cameraselection_t& selection, bool on);
void grid_enable_liveview_dof(grid_t& grid, const cameraselection_t& selection, bool on);
void grid_enable_liveview_zoom(grid_t& grid, const cameraselection_t& selection, bool on);
void grid_enable_video(grid_t& grid, const cameraselection_t& selection, bool on);
void grid_engage_latch(grid_t& grid, const cameraselection_t& selection, int32_t latch_index);
void grid_engage_trigger(grid_t& grid, const cameraselection_t& selection);
void grid_format(grid_t& grid, const cameraselection_t& selection);
void grid_identify(grid_t& grid, const cameraselection_t& selection);
void grid_import_photos(grid_t& grid, const cameraselection_t& selection);
void grid_increment_property(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                             int32_t step);
void grid_liveview_focus(grid_t& grid, const cameraselection_t& selection, LiveviewFocusStep step);
void grid_set_liveview_fps(grid_t& grid, const cameraselection_t& selection, int32_t liveview_fps, int32_t video_fps);
void grid_set_liveview_position(grid_t& grid, const cameraselection_t& selection, int32_t x, int32_t y);
void grid_power_zoom_direction(grid_t& grid, const cameraselection_t& selection, PowerZoomStep direction);
void grid_power_zoom_position(grid_t& grid, const cameraselection_t& selection, int32_t position);
void grid_power_zoom_stop(grid_t& grid, const cameraselection_t& selection);
void grid_set_camera_group(grid_t& grid, const cameraselection_t& selection, const string_t* group);
void grid_set_camera_orientation(grid_t& grid, const cameraselection_t& selection, Orientation orientation);
void grid_set_camera_trigger_index(grid_t& grid, const cameraselection_t& selection, int32_t index);
void grid_set_shutter_button(grid_t& grid, const cameraselection_t& selection, CameraShutterButtonState button);
// Logs "SHOOT: ..." and sends Shoot with the bulb timer and the origin "ui".
void grid_shoot(grid_t& grid, const cameraselection_t& selection);
void grid_sync_clocks(grid_t& grid, const cameraselection_t& selection, int64_t offset, TimeUnit unit);
// The bulb duration sent with every following Shoot.
void grid_set_bulb_timer(grid_t& grid, int64_t duration, TimeUnit unit);

void grid_download_photos(grid_t& grid, const photoselection_t& selection);
void grid_reshoot(grid_t& grid, const photoselection_t& selection);
void grid_delete_photos(grid_t& grid, const photoselection_t& selection, bool delete_files);
// A Single selection only: every later photo is deleted and the photo's numbers are taken again.
void grid_rollback(grid_t& grid, const photoselection_t& selection);
void grid_set_photos_hidden(grid_t& grid, const photoselection_t& selection, bool hidden);
void grid_set_photo_rating(grid_t& grid, const photoselection_t& selection, int32_t rating);
void grid_update_photo_name(grid_t& grid, PhotoId photoId);
void grid_update_photo_names(grid_t& grid, const photoselection_t& selection);
// Queues each photo of the selection for backup: here when its file lies here, else on its holder.
void grid_backup_photos(grid_t& grid, const photoselection_t& selection);
void grid_check_transfers(grid_t& grid, const photoselection_t& selection);
void grid_rename_photo(grid_t& grid, PhotoId photoId, const string_t* name);
void grid_rename_camera(grid_t& grid, CameraId cameraId, const string_t* name);
void grid_rename_node(grid_t& grid, NodeId nodeId, const string_t* name);

void grid_clean_nodes(grid_t& grid, const nodeselection_t& selection);
// RemoveNode to every node, then the selected nodes are removed here.
void grid_remove_nodes(grid_t& grid, const nodeselection_t& selection);
void grid_set_network_mode(grid_t& grid, const nodeselection_t& selection, GridNetworkMode mode);
void grid_transfer_log(grid_t& grid, const nodeselection_t& selection);

void grid_delete_barcodes(grid_t& grid, const barcodeselection_t& selection);
void grid_set_barcodes_hidden(grid_t& grid, const barcodeselection_t& selection, bool hidden);
