// The standard object downloads: whole into memory, or chunk by chunk into the photo's file.
//
// The camera says how many bytes a chunk holds; only the bytes actually received are written, and a
// chunk that brings nothing ends the transfer (as failed, when the object is not complete), so a camera
// that stalls or lies about sizes cannot keep the loop going.
#include "qx/mtp/mtpgeneric.h"

#include "qx/core/filesys.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint16_t OP_GetObject = 0x1009;
constexpr uint16_t OP_GetPartialObject = 0x101B;

}  // namespace

bool mtpgeneric_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer)
{
    return mtpdevice_read(device, buffer, OP_GetObject, mtpparams_make({object.info.handle}));
}

bool mtpgeneric_download_file(mtpdevice_t& device, mtpobject_t& object)
{
    filehandle_t file;
    filehandle_init(file);
    if (!mtpobject_open_file(object, file))
        return false;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const uint64_t total = object.info.num_bytes;
    const uint64_t chunk = std::max<uint64_t>(1, std::min<uint64_t>(device.download_chunk_size, 0xFFFFFFFFu));
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < total;) {
        const uint32_t want = uint32_t(std::min(chunk, total - offset));
        ok = mtpdevice_read(device, buffer, OP_GetPartialObject,
                            mtpparams_make({object.info.handle, uint32_t(offset), want}));
        const uint64_t got = ok ? std::min<uint64_t>(mtpbuffer_num_bytes(buffer), want) : 0;
        ok = ok && got > 0 && fwrite(mtpbuffer_ptr(buffer), 1, got, filehandle_fp(file)) == got;
        offset += got;
    }
    ok = ok && fflush(filehandle_fp(file)) == 0;
    mtpobject_finish_file(object, file, ok);
    filehandle_free(file);
    return ok && object.is_saved;
}
