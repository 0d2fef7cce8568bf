// Shared between the camera server's loop and its request handlers; camera thread only.
#pragma once

#include "qx/cameraserver/cameraserver.h"
#include "qx/mtp/mtp_device.h"

typedef task_t<cameratask_t> cameraservertask_t;

// Logs the request, makes its task, runs its handler and completes the dispatcher's own part.
void cameraserver_dispatch(cameraserver_t& server, msgnode_t& node, const msg_t* request);
// One device's step: its events, then the completions it carries, then its after-step.
void cameraserver_step_device(cameraserver_t& server, msgnode_t& node, trdevice_t& device);
// One part of a task done; the reply goes out with the last part.
void cameraserver_complete(cameraserver_t& server, msgnode_t& node, uint32_t mapping, bool ok);
void cameraserver_complete_task(cameraserver_t& server, msgnode_t& node, cameraservertask_t* task, bool ok);
// Adds a reason a part of the task failed for (a camera named) to its reply.
void cameraserver_add_reason(cameratask_t& task, const std::string& text);
// Gives the reasons the device noted for failed parts to their tasks, before the outcomes they explain.
void cameraserver_collect_reasons(cameraserver_t& server, trdevice_t& device);
void cameraserver_reply(cameraserver_t& server, msgnode_t& node, cameraservertask_t* task);
// CameraUpdated for the groups in flags, with the property slots in the two masks.
bool cameraserver_publish_camera(cameraserver_t& server, msgnode_t& node, mtpdevice_t& device, uint32_t flags,
                                 uint32_t values, uint32_t ranges);
