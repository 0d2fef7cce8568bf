// GRID messages and request tasks: building a message with the sender block, dispatching what arrives
// at the "grid" node by kind, tracking each request as a task whose parts are the requests passed on,
// the rules that decide which nodes a request reaches, publishing events, and the grid operations
// that send one request type each.
//
// Every message is built with the grid's single writer: lock, begin, fields, end, send, unlock. No
// operation that holds the writer calls another that builds a message. Main thread only.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/db/recordid.h"

struct grid_t;
struct gridnode_t;
struct cameraselection_t;
struct nodeselection_t;
struct photoselection_t;

// ---- building ------------------------------------------------------------------------------------

// Opens the root Object of a message with that id and writes the sender block (only while the node
// transport has bound an address).
bool grid_begin_msg(grid_t& grid, msgwriter_t& writer, uint16_t msg_id);
bool grid_end_msg(msgwriter_t& writer, MsgType type, msg_t** msg);

bool cameraselection_write(msgwriter_t& writer, const cameraselection_t& selection);
bool nodeselection_write(grid_t& grid, msgwriter_t& writer, const nodeselection_t& selection);
bool photoselection_write(msgwriter_t& writer, const photoselection_t& selection);
bool cameraselection_read(const msgdata_t* data, cameraselection_t& selection);
bool nodeselection_read(grid_t& grid, const msgdata_t* data, nodeselection_t& selection);
bool photoselection_read(const msgdata_t* data, photoselection_t& selection);

// ---- dispatch and answers ------------------------------------------------------------------------

bool grid_handle_msg(grid_t& grid, gridnode_t* node, const msg_t* msg);
bool grid_handle_request(grid_t& grid, gridnode_t* node, const msg_t* request);
bool grid_handle_reply(grid_t& grid, gridnode_t* node, const msg_t* reply);
bool grid_handle_event(grid_t& grid, gridnode_t* node, const msg_t* event);

// Answers the task's request: an empty success reply when its ok flag holds, else the failure reply.
void grid_reply(grid_t& grid, task_t<struct gridrequest_t>* task);
bool grid_ack(grid_t& grid, const msg_t* request, msg_t* reply);
bool grid_nack(grid_t& grid, const msg_t* request, msg_t* reply);
void grid_complete_part(grid_t& grid, uint32_t mapping, bool ok);
// Completes a request handler's own part; answers the requester when it was the last.
void grid_handler_done(grid_t& grid, task_t<struct gridrequest_t>* task, bool ok);

// ---- sending -------------------------------------------------------------------------------------

bool grid_can_send(const grid_t& grid, MsgType type);
bool grid_send_request(grid_t& grid, gridnode_t* node, msg_t* request);
void grid_send_to_all(grid_t& grid, msg_t* request);
void grid_send_to_cameras(grid_t& grid, const cameraselection_t& selection, msg_t* request);
void grid_send_to_nodes(grid_t& grid, const nodeselection_t& selection, msg_t* request);
void grid_send_to_photos(grid_t& grid, const photoselection_t& selection, msg_t* request);
bool grid_publish_event(grid_t& grid, msg_t* event);

// ---- steps other parts run after they changed data -----------------------------------------------

void grid_camera_changed(grid_t& grid, CameraId cameraId, uint32_t flags, uint64_t value_mask, uint64_t range_mask,
                         bool publish);
void grid_node_updated(grid_t& grid, NodeId nodeId, bool publish);
void grid_options_updated(grid_t& grid, bool notify);
void grid_send_options(grid_t& grid, bool notify);
void grid_photo_saved(grid_t& grid, PhotoId photoId);
// Tells the listeners that an edit of the photo could not be written to its file.
void grid_photo_not_written(grid_t& grid, PhotoId photoId, bool fileMissing);
void grid_photo_changed(grid_t& grid, PhotoId photoId, bool publish);
void grid_set_sequence_num(grid_t& grid, uint32_t number);
void grid_set_batch_num(grid_t& grid, uint32_t number);
void grid_sync_batch_num(grid_t& grid);
void grid_ping_nodes(grid_t& grid);
// The same ping to one node (nothing for null, or for a node the send rules exclude).
void grid_ping_node(grid_t& grid, gridnode_t* node);
void grid_synchronise_node(grid_t& grid, gridnode_t* node);
void grid_relay_custom_text(grid_t& grid, const string_t* text);
void grid_remove_nodes(grid_t& grid, const nodeselection_t& selection, bool send);
// Frees the nodes taken out of the table, once no message of theirs is being handled.
void grid_free_removed_nodes(grid_t& grid);

// ---- grid tasks: one request type each -----------------------------------------------------------

void grid_detect_cameras(grid_t& grid);
void grid_cancel_trigger(grid_t& grid);
void grid_release_trigger(grid_t& grid, int32_t trigger_interval);
void grid_release_latch(grid_t& grid, int32_t latch_index);
void gridtask_CancelLatch(grid_t& grid, int32_t latch_index);
void gridtask_Connect(grid_t& grid, const cameraselection_t& selection);
void gridtask_Disconnect(grid_t& grid, const cameraselection_t& selection);
void gridtask_Autofocus(grid_t& grid, const cameraselection_t& selection);
void gridtask_Identify(grid_t& grid, const cameraselection_t& selection);
void gridtask_Format(grid_t& grid, const cameraselection_t& selection);
void gridtask_ImportPhotos(grid_t& grid, const cameraselection_t& selection);
void gridtask_CheckClocks(grid_t& grid, const cameraselection_t& selection);
void gridtask_PowerZoomStop(grid_t& grid, const cameraselection_t& selection);
void gridtask_EnableLiveview(grid_t& grid, const cameraselection_t& selection, bool on);
void gridtask_EnableLiveviewDOF(grid_t& grid, const cameraselection_t& selection, bool on);
void gridtask_EnableLiveviewZoom(grid_t& grid, const cameraselection_t& selection, bool on);
void gridtask_EnableVideo(grid_t& grid, const cameraselection_t& selection, bool on);
void gridtask_EngageTrigger(grid_t& grid, const cameraselection_t& selection);
void gridtask_EngageLatch(grid_t& grid, const cameraselection_t& selection, int32_t latch_index);
void gridtask_Shoot(grid_t& grid, const cameraselection_t& selection, int64_t bulb_ms, const string_t* origin);
void gridtask_SetProperty(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                          const string_t* value);
void gridtask_Download(grid_t& grid, const photoselection_t& selection);
void gridtask_Reshoot(grid_t& grid, const photoselection_t& selection);
void gridtask_TransferLog(grid_t& grid, const nodeselection_t& selection);
void gridtask_RenameNode(grid_t& grid, NodeId nodeId, const string_t* name);
void gridtask_SetNetworkMode(grid_t& grid, const nodeselection_t& selection, GridNetworkMode mode);
// False when the rating could not be stored (nothing is sent then).
bool gridtask_SetPhotoRating(grid_t& grid, PhotoId photoId, int32_t rating);
void gridtask_SyncClocks(grid_t& grid, const cameraselection_t& selection, int64_t offset_ms);
void gridtask_LiveviewFocus(grid_t& grid, const cameraselection_t& selection, LiveviewFocusStep step);
void gridtask_LiveviewPosition(grid_t& grid, const cameraselection_t& selection, int32_t x, int32_t y);
// A negative rate is left out of the request.
void gridtask_LiveviewFPS(grid_t& grid, const cameraselection_t& selection, int32_t liveview_fps, int32_t video_fps);
void gridtask_SetShutterButton(grid_t& grid, const cameraselection_t& selection, CameraShutterButtonState button);
void gridtask_IncrementProperty(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                                int32_t step);
void gridtask_PowerZoomPosition(grid_t& grid, const cameraselection_t& selection, int32_t position);
void gridtask_PowerZoomDirection(grid_t& grid, const cameraselection_t& selection, PowerZoomStep direction);
void gridtask_RenameCamera(grid_t& grid, CameraId cameraId, const string_t* name);
// A new computed name; a photo saved here also gets its file renamed from it, inside the download
// folder. False when the name would leave the folder or the rows could not be stored.
bool gridtask_RenamePhoto(grid_t& grid, PhotoId photoId, const string_t* computed_name);
void gridtask_SetCameraGroup(grid_t& grid, const cameraselection_t& selection, const string_t* group);
void gridtask_SetCameraOrientation(grid_t& grid, const cameraselection_t& selection, Orientation orientation);
void gridtask_SetCameraTriggerIndex(grid_t& grid, const cameraselection_t& selection, int32_t index);
// Deletes the photos everywhere; here also their files when asked.
void gridtask_Delete(grid_t& grid, const photoselection_t& selection, bool delete_files);
// Deletes every later photo and takes the photo's sequence and batch numbers again.
void gridtask_Rollback(grid_t& grid, const photoselection_t& selection);
// Purges the download folder of the selected nodes; empties the photos table in any case.
void gridtask_CleanNode(grid_t& grid, const nodeselection_t& selection);
void grid_check_photo_transfers(grid_t& grid, const photoselection_t& selection);

// ---- backup queue --------------------------------------------------------------------------------

// Stores the status in the photo's row, then runs the photo-changed step.
void grid_set_backup_status(grid_t& grid, PhotoId photoId, PhotoBackupStatus status, bool publish);
// A Local Disk photo whose status is None or Failed becomes Pending when its file lies here; one on
// another computer is handed to its holder (Pending) or, when there is no holder or the request does
// not leave, becomes Failed. True when the photo is Pending now.
bool grid_queue_backup(grid_t& grid, PhotoId photoId);
void grid_queue_backups(grid_t& grid, const photoselection_t& selection);
// Another computer asks for a backup of a photo saved here. With a backup folder set, the backup node
// is opened as the backup command opens it and the photo is queued; the status returned is the
// photo's afterwards. True when the backup is done, or queued or under way with the node open;
// otherwise *reason says why it was refused (also logged here).
bool grid_serve_backup(grid_t& grid, PhotoId photoId, PhotoBackupStatus* status, const char** reason);
// Sends the photo to the backup node; In Progress once sent, unchanged otherwise.
void grid_start_backup(grid_t& grid, PhotoId photoId);
// The poll step: starts the next Pending photo saved here while none saved here is In Progress.
void grid_process_backups(grid_t& grid);
// The answer to a Backup request. The backup thread's sets the photo it names Complete or Failed.
// Another computer's counts only as the answer to a request sent to it: a refusal (or the failure a
// lost node's request gets) sets Failed, a success takes the Complete or In Progress it carries, and
// a photo still queued there waits for the holder's records.
void grid_on_backup_reply(grid_t& grid, gridnode_t* node, const msg_t* reply);
// The node is lost: its photos whose backup this computer waits for become Failed.
void grid_fail_node_backups(grid_t& grid, gridnode_t* node);
// CancelBackup to the other nodes, then every Pending photo becomes None; In Progress ones finish.
void grid_cancel_backups(grid_t& grid);
