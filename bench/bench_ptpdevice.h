// A device record wired to the scripted PTP camera of the tests, which records no commands, for the
// benchmarks that run the device's transactions.
#pragma once

#include "qx/camera/cameracontext.h"
#include "qx/camera/cameraoptions.h"
#include "qx/core/context.h"
#include "qx/core/msgwriter.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"

#include "ptpresponder.h"

#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>

namespace bench {

// The program's own download folder under the temporary folder, "<name>_<pid>", made on first use; the
// program removes it when it ends.
inline const std::string& download_folder(const char* name);

// The end of a download benchmark's program: the session's options cleared, the thread's PTP context
// closed, the core released and the download folder removed.
inline void end_download_bench(const std::string& folder)
{
    {
        qx::CameraContext context(false);
        context.clearOptions();
    }
    qx::MtpContext(false).close();
    context_release();
    std::filesystem::remove_all(folder);
}

inline const std::string& download_folder(const char* name)
{
    static const std::string folder = [name] {
        const auto path = std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

// The options become the session's, as a SetOptions message from the controller makes them.
inline void apply_camera_options(const cameraoptions_t& o)
{
    msgwriter_t writer;
    msgwriter_init(writer);
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    if (msgwriter_begin(writer, GRIDMSG_SetOptions, MSGDATATYPE_Object) && cameraoptions_write(o, writer, true) &&
        msgwriter_end(writer, &msg))
        qx::CameraContext().applyOptions(msg_data(msg));
    msgwriter_unlock(writer);
    msgwriter_free(writer);
}

struct PtpDeviceBench {
    PtpDeviceBench()
    {
        dev = static_cast<mtpdevice_t*>(::operator new(sizeof(mtpdevice_t)));
        mtpdevice_construct(*dev);
        mtpdevice_init(*dev);
        string_set_cstr(&dev->camera.serial_number, "SN42");
        camera.set_identity("Maker", "Model 1", "SN42");
        camera.record = false;
        camera.attach(*dev);
    }
    ~PtpDeviceBench()
    {
        mtpdevice_free(*dev);
        mtpdevice_destroy(*dev);
        ::operator delete(dev);
    }
    PtpDeviceBench(const PtpDeviceBench&) = delete;
    PtpDeviceBench& operator=(const PtpDeviceBench&) = delete;

    qxtest::PtpResponder camera;
    mtpdevice_t* dev;
};

}  // namespace bench
