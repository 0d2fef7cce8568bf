// Photo objects: a new object set up from its ObjectInfo and named through the camera context (with the
// camera's metadata row read from a private database), and its PhotoUpdated record written, each
// against a copy of the same ObjectInfo, the least any new object costs. Ratios are printed after the
// runs.
#include "qx/camera/cameracontext.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/db/db.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"

#include "bench_util.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A device and one ObjectInfo shared by the benchmarks in this file. The device lives in raw
// storage, so its lifetime is run by hand: allocate, construct, init, then free, destroy and
// deallocate in the reverse order. A plain delete expression would not match how it was made.
struct ObjectBench {
    ObjectBench()
    {
        dev = static_cast<mtpdevice_t*>(::operator new(sizeof(mtpdevice_t)));
        mtpdevice_construct(*dev);
        mtpdevice_init(*dev);
        string_set_cstr(&dev->camera.key, "Maker|Model 1|SN42");
        string_set_cstr(&dev->camera.serial_number, "SN42");
        mtpobjectinfo_init(info);
        info.handle = 0x10001;
        info.storage_id = 0x10001;
        info.format = 0x3801;
        info.num_bytes = 8000000;
        info.width = 6000;
        info.height = 4000;
        string_set_cstr(&info.filename, "IMG_0001.JPG");
        datetime_set(info.date_created, 2026, 3, 4, 10, 20, 30, 0);
    }
    ~ObjectBench()
    {
        mtpobjectinfo_free(info);
        mtpdevice_free(*dev);
        mtpdevice_destroy(*dev);
        ::operator delete(dev);
    }
    mtpdevice_t* dev;
    mtpobjectinfo_t info;
};

void BM_ObjectInfoCopy(benchmark::State& state)
{
    ObjectBench b;
    // The init and free of the copy stay inside the loop, so the baseline pays for the copy's
    // whole lifetime, as the setup benchmark does for its object.
    for (auto _ : state) {
        mtpobjectinfo_t copy;
        mtpobjectinfo_init(copy);
        mtpobjectinfo_copy(copy, b.info);
        benchmark::DoNotOptimize(copy.filename.cstr);
        mtpobjectinfo_free(copy);
    }
}
BENCHMARK(BM_ObjectInfoCopy);

void BM_ObjectSetup(benchmark::State& state)
{
    ObjectBench b;
    // Each pass makes and releases its own object, so setup starts from a fresh one and creation
    // and release count towards the ratio.
    for (auto _ : state) {
        mtpobject_t* object = mtpobject_create();
        mtpobject_setup(*object, *b.dev, b.info, false, false, false);
        benchmark::DoNotOptimize(object->photo.computed_name.cstr);
        memory_free(object);
    }
}
BENCHMARK(BM_ObjectSetup);

void BM_PhotoUpdated(benchmark::State& state)
{
    ObjectBench b;
    // Set up once, outside the loop, so that only writing the record is timed.
    mtpobject_t* object = mtpobject_create();
    mtpobject_setup(*object, *b.dev, b.info, false, false, false);
    msgwriter_t writer;
    msgwriter_init(writer);
    for (auto _ : state) {
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        // The && chain stops at the first step that fails, and the unlock below is reached either
        // way, so the next pass can take the lock again.
        const bool ok = msgwriter_begin(writer, GRIDMSG_PhotoUpdated, MSGDATATYPE_Object) &&
                        mtpobject_write(*object, writer) && msgwriter_end(writer, &msg);
        benchmark::DoNotOptimize(ok);
        msgwriter_unlock(writer);
    }
    msgwriter_free(writer);
    memory_free(object);
}
BENCHMARK(BM_PhotoUpdated);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, and
    // db_path can only be built after the call.
    char folder[] = "/tmp/qx_bench_mtpobject_XXXXXX";
    const bool has_folder = mkdtemp(folder) != nullptr;
    const std::string db_path = std::string(folder) + "/catalogue.sqlite";
    bool ok = false;
    {
        qx::Db db;
        if (has_folder) {
            const string_t path = string_make(db_path.c_str());
            db.open(&path);
        }
        qx::CameraContext context;  // options loaded with their defaults
        bench::RatioReporter reporter;
        ok = bench::run_benchmarks(argc, argv, reporter);
        if (ok) {
            bench::print_ratio(reporter, "object setup vs ObjectInfo copy", "BM_ObjectSetup", "BM_ObjectInfoCopy");
            bench::print_ratio(reporter, "PhotoUpdated vs ObjectInfo copy", "BM_PhotoUpdated", "BM_ObjectInfoCopy");
        }
        db.close();
    }
    context_release();
    if (has_folder) {
        // rmdir removes only an empty directory, so the database file has to go first.
        unlink(db_path.c_str());
        rmdir(folder);
    }
    return ok ? 0 : 1;
}
