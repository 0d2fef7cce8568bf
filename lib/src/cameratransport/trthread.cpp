// The "qx transport" and "qx latch" thread body: one node, "trthread", serving the manager's
// DownloadInternal and LatchInternal requests one at a time, each answered when its work is done; the
// answer gives the device back to the camera thread. The worker touches only the device it looked up,
// while that device is unavailable to the camera thread.
#include "qx/cameratransport/trmanager.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"

namespace {

// The reply carries the pin index whatever happened, so the manager always hands the device back.
bool reply_with_pin(msgnode_t* node, const msg_t* request, msgwriter_t& writer, uint64_t pin, bool ok)
{
    msgwriter_lock(writer);
    msg_t* reply = nullptr;
    bool sent = msgwriter_begin(writer, msg_id(request), MSGDATATYPE_Object) &&
                msgwriter_add_u64(writer, CAMERAFIELD_InternalPinID, pin) && msgwriter_end(writer, &reply) && reply &&
                msgnode_reply(*node, request, reply, ok);
    msgwriter_unlock(writer);
    if (!sent && ok)
        sent = reply_with_pin(node, request, writer, pin, false);
    return sent;
}

}  // namespace

bool trthread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    qx_ASSERT(msg != nullptr);
    qx_ASSERT(userctx != nullptr);
    if (!node || !msg || !userctx)
        return false;
    msgwriter_t& writer = *static_cast<msgwriter_t*>(userctx);
    if (msg_type(msg) != MSGTYPE_Request) {
        qx_ASSERT(msg_type(msg) == MSGTYPE_Request);
        msgnode_nack(*node, msg, nullptr);  // sends nothing for what is not a request
        return false;
    }
    const uint16_t id = msg_id(msg);
    if (id != TRANSPORTMSG_DownloadInternal && id != TRANSPORTMSG_LatchInternal) {
        qx_ASSERT(false);
        msgnode_nack(*node, msg, nullptr);
        return false;
    }
    uint64_t pin = 0;
    if (!msgdata_find_u64(msg_data(msg), nullptr, CAMERAFIELD_InternalPinID, &pin)) {
        msgnode_nack(*node, msg, nullptr);
        return false;
    }
    int32_t latch = -1;
    if (id == TRANSPORTMSG_LatchInternal && !msgdata_find_s32(msg_data(msg), nullptr, CAMERAFIELD_CameraLatchIndex, &latch))
        return reply_with_pin(node, msg, writer, pin, false) && false;

    trdevice_t device;
    if (!qx::TransportContext().device(pin, device) || !trdevice_is_valid(device))
        return reply_with_pin(node, msg, writer, pin, false) && false;
    if (id == TRANSPORTMSG_DownloadInternal)
        trdevice_run_download(device);
    else
        trdevice_run_latched_capture(device, latch);
    // Drop our reference before the reply: once the camera thread has the device back it may release
    // the last other reference at any time.
    device.reset();
    return reply_with_pin(node, msg, writer, pin, true);
}

void trthread_run(msgnode_t& node)
{
    msgwriter_t writer;
    msgwriter_init(writer);
    msgnode_set_name(msgnode_id(node), "trthread");
    if (msgnode_attach(node, &trthread_handle, &writer)) {
        for (;;) {
            msgchannel_dispatch(0, TIMEUNIT_Forever);
            if (msgchannel_is_eom())
                break;
        }
    }
    msgwriter_free(writer);
    msgnode_detach(node);
    qx::MtpContext(false).close();
}
