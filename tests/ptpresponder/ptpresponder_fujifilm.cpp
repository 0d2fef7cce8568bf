// The Fujifilm personality: the shutter through CaptureFunction, focus and release status, photos in
// the camera's memory and the open capture of live view.
#include "ptpresponder_fujifilm.h"

#include <cstdio>

namespace qxtest {

namespace {

// Scripts a Fujifilm body by filling a PtpResponder with properties and hooking its property
// reads, property writes and capture operations. A host writes CaptureFunction and then sends
// InitiateCapture, which latches that value: a focus start restarts the read counters behind
// AFStatus and ReleaseStatus, and a release stores a photo. Live view runs beside this as objects
// with handles from FIRST_FRAME up, where deleting one frame produces the next. The hooks and
// handlers capture the FujifilmCamera by pointer, so it must stay in place while the responder is
// in use.
enum : uint16_t {
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_TerminateOpenCapture = 0x1018,
    OP_InitiateOpenCapture = 0x101C,
    PROP_FocusMode = 0x500A,
    PROP_LiveZoom = 0xD01B,
    PROP_CaptureFunction = 0xD208,
    PROP_AFStatus = 0xD209,
    PROP_ReleaseStatus = 0xD224,
    RC_InvalidDevicePropValue = 0x201C,
    FMT_EXIF_JPEG = 0x3801,
    FUNCTION_Focus = 0x0200,
    FUNCTION_Release = 0x0304,
    FUNCTION_End = 0x0004,
};

}  // namespace

FujifilmCamera::FujifilmCamera(PtpResponder& camera) : m_camera(camera)
{
    // Only a default: add_photo reads this member at each release, so a test can replace the bytes
    // after construction.
    photo.assign(512, 0xA5);
    camera.set_identity("FUJIFILM", "X-T4", "FX0001");
    mtpdeviceinfo_t& info = camera.deviceinfo();
    for (uint16_t op : {OP_InitiateOpenCapture, OP_TerminateOpenCapture})
        array_push(info.supported_operations, op);
    const uint16_t u16 = MTPDATATYPE_UINT16;
    camera.add_enum_property(0xD207, u16, {1, 2}, 1);                   // Priority
    camera.add_enum_property(PROP_CaptureFunction, u16, {}, 0);
    camera.add_enum_property(PROP_AFStatus, u16, {}, 0, false);
    camera.add_enum_property(0xD20A, u16, {1, 2}, 2);                   // the two priority settings
    camera.add_enum_property(0xD20B, u16, {1, 2}, 2);
    camera.add_enum_property(0xD20C, u16, {1, 2, 3, 4}, 1);             // MediaRecord
    camera.add_enum_property(PROP_ReleaseStatus, u16, {}, 0, false);
    camera.add_enum_property(0xD36A, u16, {}, 13, false);               // BatteryInfo: mains
    camera.add_enum_property(PROP_FocusMode, u16, {1, 0x8001, 0x8002}, 0x8001);
    camera.add_enum_property(0x500E, u16, {1, 3, 4, 6}, 1);             // ExposureProgramMode
    camera.add_enum_property(0x5007, u16, {280, 400, 560}, 400);        // FNumber
    camera.add_enum_property(0x500D, MTPDATATYPE_INT32, {-1, 0, 1000000}, 1000000);  // ExposureTime
    camera.add_enum_property(0x5010, MTPDATATYPE_INT16, {-1000, 0, 1000}, 0);       // ExposureBias
    camera.add_enum_property(0xD170, MTPDATATYPE_UINT32, {}, 2300);     // FocalLength
    camera.add_enum_property(0xD38C, u16, {}, 0);                        // LensZoomPos
    camera.add_string_property(0xD38D, {}, "280,400,560");              // F-number list of the lens
    camera.add_enum_property(PROP_LiveZoom, u16, {1, 2, 3, 4}, 1);
    camera.add_enum_property(0xD025, u16, {1, 2}, 1);                   // FocusPoints
    // FocusPos: INF end, MOD end, both margins, depth-of-field step, smallest step.
    camera.add_enum_property(0xD171, MTPDATATYPE_INT16, {0, 1000, 0, 0, 20, 0}, 500);
    camera.add_enum_property(0xD173, u16, {0, 1}, 0);                   // live-view quality and size
    camera.add_enum_property(0xD174, u16, {0, 1}, 0);
    camera.add_string_property(0xD395, {}, "0,0,3");                    // FocusAreaCurrent

    camera.before_read = [this](uint16_t code) {
        // Counts reads since the last focus start: with af_focusing_reads at 1 the first read
        // gives 1 and the second af_result. Once another function is initiated, AFStatus keeps its
        // last value.
        if (code == PROP_AFStatus && m_function == FUNCTION_Focus)
            m_camera.set_current(PROP_AFStatus, m_af_reads++ < af_focusing_reads ? FOCUSING : af_result);
        if (code == PROP_ReleaseStatus) {
            // With release_busy_reads at 2 the reads give 0, 0, 0x0200. Reads made while
            // release_ready is false aren't counted, because the && stops before the increment.
            // Only a focus start resets the count.
            const bool ready = release_ready && m_release_reads++ >= release_busy_reads;
            m_camera.set_current(PROP_ReleaseStatus, ready ? 0x0200 : 0);
        }
    };
    camera.on_write = [this](uint16_t code, const mtpvalue_t& value) -> uint16_t {
        if (code == PROP_LiveZoom && refused_zooms.count(uint16_t(mtpvalue_as_u32(value))))
            return RC_InvalidDevicePropValue;
        if (code == PROP_CaptureFunction) {
            const uint16_t function = uint16_t(mtpvalue_as_u32(value));
            capture_functions.push_back(function);
            // With refuse_end_writes at 2, two writes of 0x0004 fail and the third is taken. A
            // refused write leaves the property as it was, so a following InitiateCapture still
            // acts on the older function.
            if (function == FUNCTION_End && refuse_end_writes > 0) {
                --refuse_end_writes;
                return 0x2002;
            }
        }
        return MTPRESPONSE_OK;
    };
    camera.on(OP_InitiateCapture, [this](PtpResponder& c, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        // Taken from the property, not from the last write seen, so a write the camera refused or
        // didn't apply has no effect here. The property must stay registered, since the pointer is
        // used unchecked.
        m_function = uint16_t(mtpvalue_as_u32(c.property(PROP_CaptureFunction)->current_value));
        m_initiated.push_back(m_function);
        if (m_function == FUNCTION_Focus) {
            m_af_reads = 0;
            m_release_reads = 0;
        } else if (m_function == FUNCTION_Release) {
            add_photo();
        }
        return MTPRESPONSE_OK;
    });
    camera.on(OP_InitiateOpenCapture, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        open_capture = true;
        add_frame();
        return MTPRESPONSE_OK;
    });
    camera.on(OP_TerminateOpenCapture, [this](PtpResponder& c, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        // Frames are removed directly, not through the DeleteObject handler, so none is replaced.
        // The loop also passes handles the host has already deleted. The counter isn't reset:
        // after frames 0x1000 and 0x1001 the next open capture starts at 0x1002.
        open_capture = false;
        for (uint32_t h = FIRST_FRAME; h < m_next_frame; ++h)
            c.remove_object(h);
        return MTPRESPONSE_OK;
    });
    // A deleted frame makes room for the next one while the open capture runs.
    camera.on(OP_DeleteObject, [this](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        // A missing parameter becomes handle 0, which neither photos nor frames use.
        const uint32_t handle = cmd.params.empty() ? 0 : cmd.params[0];
        if (!c.object_info(handle))
            return 0x2009;
        c.remove_object(handle);
        // Photos and frames are told apart by handle alone, so photo handles have to stay below
        // 0x1000.
        if (handle >= FIRST_FRAME && open_capture)
            add_frame();
        return MTPRESPONSE_OK;
    });
}

// Also counts in photos_taken when a test calls it directly, but adds nothing to initiated().
uint32_t FujifilmCamera::add_photo()
{
    const uint32_t handle = m_next_photo++;
    char name[16];
    snprintf(name, sizeof name, "DSCF%04u.JPG", unsigned(handle));
    m_camera.add_object(handle, 0, FMT_EXIF_JPEG, name, photo);
    ++photos_taken;
    return handle;
}

void FujifilmCamera::add_frame()
{
    // The fill is the handle's low byte, so neighbouring frames differ: 0x1001 holds 64 bytes of
    // 0x01.
    m_camera.add_object(m_next_frame, 0, FMT_EXIF_JPEG, "FRAME.JPG", std::vector<uint8_t>(64, uint8_t(m_next_frame)));
    ++m_next_frame;
}

}  // namespace qxtest
