// The camera update that the message benchmarks build: 60 fields of every common kind, as the camera
// thread sends them. The message id and the first field id are the caller's, so that a benchmark can
// use ids that carry registered names (for the JSON form) or none at all.
#pragma once

#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

namespace bench {

constexpr int kCameraFields = 60;

// Texts for keys, names and enumerated states, numbers for settings and counters, flags, a few
// timestamps and one list.
inline msg_t* build_camera_msg(msgwriter_t& w, const qx::Stringarray& list, uint16_t msg_id, uint16_t first_field)
{
    static const string_t key = qx_STRING_LITERAL("0123456789abcdef-camera-key");
    static const string_t name = qx_STRING_LITERAL("Camera 17 (left rig)");
    static const string_t status = qx_STRING_LITERAL("Connected");
    msgwriter_begin(w, msg_id, MSGDATATYPE_Object);
    for (int i = 0; i < kCameraFields; i++) {
        const uint16_t field = uint16_t(first_field + i);
        switch (i % 6) {
        case 0:
            msgwriter_add_str(w, field, i == 0 ? &key : (i % 12 == 0 ? &name : &status));
            break;
        case 1:
            msgwriter_add_u32(w, field, uint32_t(i * 1000));
            break;
        case 2:
            msgwriter_add_f32(w, field, float(i) * 0.25f);
            break;
        case 3:
            msgwriter_add_bool(w, field, (i & 1) != 0);
            break;
        case 4:
            msgwriter_add_s64(w, field, 1765000000000LL + i);
            break;
        default:
            if (i == 5)
                msgwriter_add_astr(w, field, list);
            else
                msgwriter_add_s32(w, field, -i);
            break;
        }
    }
    msg_t* msg = nullptr;
    msgwriter_end(w, &msg);
    return msg;
}

// One built camera update and the list it carries, kept for the length of a benchmark.
struct CameraMsg {
    msgwriter_t w;
    qx::Stringarray list;
    msg_t* msg;

    CameraMsg(uint16_t msg_id, uint16_t first_field)
    {
        msgwriter_init(w);
        for (const char* s : {"Single", "Group", "All", "None"})
            stringarray_append(list, qx::String(s));
        msgwriter_lock(w);
        msg = build_camera_msg(w, list, msg_id, first_field);
    }
    ~CameraMsg()
    {
        msgwriter_unlock(w);
        msgwriter_free(w);
    }
};

} // namespace bench
