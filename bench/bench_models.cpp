// The photo table model over a studio-sized catalogue (100 cameras with their 15 properties, 20
// nodes, 100,000 photos, 10,000 barcodes), each run against one plain SQLite query of the same
// columns and rows on the same connection:
//   - a reset and one pass over every photo row, as a sorting proxy makes (goal: within 3x);
//   - bursts of 100 photos inserted, updated and deleted, delivered through one radio dispatch and
//     read back (goal: within 5x);
//   - deleting every photo in one notification.
#include "app/gui/model/model_photogrid.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace qx;

namespace {

constexpr int CAMERAS = 100;
constexpr int NODES = 20;
constexpr int PHOTOS = 100000;
constexpr int BARCODES = 10000;
constexpr int BURST = 100;

// The photo model's columns, in one query over every row (or a range of ids).
const char k_plainSql[] =
    "SELECT p.location, p.name, p.computed_name, cm.name, n.name, p.batch_num, p.session_num, p.session_name,"
    " p.width || 'x' || p.height, p.format, p.aperture, p.shutter_speed, p.iso, p.focal_length, p.num_bytes,"
    " p.date_captured, p.date_added, p.barcode_info, p.backup_status, p.rating, p.is_hidden, p.is_image, p.is_saved"
    " FROM photos p LEFT JOIN camera_metadata cm ON p.camera_id = cm.camera_id LEFT JOIN nodes n ON p.node_id = n.id"
    " WHERE p.id >= ?1 AND p.id <= ?2";

struct Fixture {
    std::filesystem::path dir;
    Db db;
    std::unique_ptr<PhotoGridModel> model;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

sqlite3* handle() { return SchemaContext().connection().handle(); }
void exec(const std::string& sql) { sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr); }
void dispatch() { SchemaContext().radio().dispatch(); }
int64_t maxPhotoId()
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle(), "SELECT MAX(id) FROM photos", -1, &s, nullptr);
    const int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return id;
}

void insertPhotos(int count)
{
    exec("BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(count) +
         ") INSERT INTO photos (uuid, camera_id, node_id, name, computed_name, width, height, num_bytes, rating, batch_num,"
         " session_name, aperture, iso, date_captured)"
         " SELECT lower(hex(randomblob(16))), 1 + i % 100, 1000 + i % 20, 'IMG_' || i || '.jpg', 'c' || i, 6000, 4000,"
         " 5000000 + i, i % 6, i % 50, 'session', 'f/8', '100', '2026-01-01 10:00:00' FROM k; COMMIT;");
}

void populate()
{
    exec("BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(NODES) +
         ") INSERT INTO nodes (id, address, name, status) SELECT 999 + i, 'node-' || i, 'Node ' || i, 'Ready' FROM k;"
         " INSERT INTO camera_models (id, make, model) VALUES (100000, 'Maker', 'M1');"
         " WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(CAMERAS) +
         ") INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id)"
         " SELECT i, 100000, 'cam-' || i, 'S' || i, 'Ready', 1000 + i % 20 FROM k;"
         " INSERT INTO camera_metadata (camera_id, name, group_name) SELECT id, 'Camera ' || id, 'G' || (id % 4) FROM cameras;"
         " INSERT INTO camera_properties (camera_id, property_type, is_writeable, value)"
         " SELECT c.id, t.name, 1, 'v' FROM cameras c, (SELECT 'Aperture' AS name UNION SELECT 'ShutterSpeed' UNION"
         " SELECT 'ISO' UNION SELECT 'Exposure' UNION SELECT 'Quality' UNION SELECT 'ProgramMode' UNION"
         " SELECT 'MeteringMode' UNION SELECT 'FocusMode' UNION SELECT 'DriveMode' UNION SELECT 'WhiteBalance' UNION"
         " SELECT 'ColourTemperature' UNION SELECT 'Storage' UNION SELECT 'MirrorLockup' UNION"
         " SELECT 'PixelShiftMode' UNION SELECT 'ControlMode') t; COMMIT;");
    insertPhotos(PHOTOS);
    exec("BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(BARCODES) +
         ") INSERT INTO barcodes (uuid, origin, photo_id, camera_id, display_text)"
         " SELECT 'bc-' || i, 'PHOTO', i * 10, 1 + i % 100, 'code ' || i FROM k; COMMIT;");
    dispatch();
}

// The plain query of the photos with ids first..last, every column read: the baseline.
void plainQuery(int64_t first, int64_t last)
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle(), k_plainSql, -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, first);
    sqlite3_bind_int64(s, 2, last);
    while (sqlite3_step(s) == SQLITE_ROW)
        for (int c = 0; c < 23; c++)
            benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    sqlite3_finalize(s);
}

// What a view does with rows it is told about: every column of each row read once.
void readRows(PhotoGridModel& model, int first, int last)
{
    for (int row = first; row <= last; row++)
        for (int c = 0; c < PhotoGridModel::k_columnCount; c++)
            benchmark::DoNotOptimize(model.data(model.index(row, c)));
}

void BM_PlainQueryAllPhotos(benchmark::State& state)
{
    for (auto _ : state)
        plainQuery(0, INT64_MAX);
}
BENCHMARK(BM_PlainQueryAllPhotos)->Unit(benchmark::kMillisecond);

void BM_ModelResetAndPass(benchmark::State& state)
{
    PhotoGridModel& model = *fixture().model;
    for (auto _ : state) {
        model.resetRecords();
        // A sorting proxy reads the sort column of every row; that reads the whole row.
        for (int row = 0; row < model.rowCount(); row++)
            benchmark::DoNotOptimize(model.data(model.index(row, 1)));
    }
}
BENCHMARK(BM_ModelResetAndPass)->Unit(benchmark::kMillisecond);

void BM_PlainQueryBurst(benchmark::State& state)
{
    const int64_t last = maxPhotoId();
    for (auto _ : state)
        plainQuery(last - BURST + 1, last);
}
BENCHMARK(BM_PlainQueryBurst)->Unit(benchmark::kMicrosecond);

// One burst through the radio and the model, then the changed rows read back; the write is untimed.
enum Burst { Insert, Update, Delete };
void burst(benchmark::State& state, Burst kind)
{
    PhotoGridModel& model = *fixture().model;
    for (auto _ : state) {
        state.PauseTiming();
        if (kind != Insert) {
            insertPhotos(BURST);
            dispatch();
        }
        const int64_t last = maxPhotoId();
        const std::string range = " WHERE id > " + std::to_string(last - BURST) + " AND id <= " + std::to_string(last);
        if (kind == Insert)
            insertPhotos(BURST);
        else if (kind == Update)
            exec("UPDATE photos SET rating = (rating + 1) % 6" + range);
        else
            exec("DELETE FROM photos" + range);
        state.ResumeTiming();
        dispatch();
        if (kind != Delete)
            readRows(model, model.rowCount() - BURST, model.rowCount() - 1);
        state.PauseTiming();
        if (kind != Delete) {
            exec("DELETE FROM photos WHERE id > " + std::to_string(kind == Insert ? last : last - BURST));
            dispatch();
        }
        state.ResumeTiming();
    }
}
void BM_BurstInsert(benchmark::State& state) { burst(state, Insert); }
void BM_BurstUpdate(benchmark::State& state) { burst(state, Update); }
void BM_BurstDelete(benchmark::State& state) { burst(state, Delete); }
BENCHMARK(BM_BurstInsert)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_BurstUpdate)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_BurstDelete)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Every photo deleted in one notification (the model resets), against the plain query of those rows.
void BM_DeleteAllPhotos(benchmark::State& state)
{
    PhotoGridModel& model = *fixture().model;
    for (auto _ : state) {
        state.PauseTiming();
        exec("DELETE FROM photos WHERE id > 0");  // row by row, as the program deletes: one notice each
        state.ResumeTiming();
        dispatch();
        benchmark::DoNotOptimize(model.rowCount());
        state.PauseTiming();
        insertPhotos(PHOTOS);
        dispatch();
        model.resetRecords();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DeleteAllPhotos)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    Fixture& f = fixture();
    f.dir = std::filesystem::temp_directory_path() / ("qx_bench_models_" + std::to_string(getpid()));
    std::filesystem::create_directories(f.dir);
    const std::string file = (f.dir / "catalogue.sqlite").string();
    const string_t path = string_make(file.c_str());
    f.db.open(&path);
    {
        SchemaContext context;  // keeps the main radio attached while the runs last
        populate();
        f.model.reset(new PhotoGridModel());

        ::bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        ::bench::print_ratio(reporter, "reset and full pass (goal 3x)", "BM_ModelResetAndPass", "BM_PlainQueryAllPhotos");
        ::bench::print_ratio(reporter, "100-photo insert burst (goal 5x)", "BM_BurstInsert/iterations:200", "BM_PlainQueryBurst");
        ::bench::print_ratio(reporter, "100-photo update burst (goal 5x)", "BM_BurstUpdate/iterations:200", "BM_PlainQueryBurst");
        ::bench::print_ratio(reporter, "100-photo delete burst (goal 5x)", "BM_BurstDelete/iterations:200", "BM_PlainQueryBurst");
        ::bench::print_ratio(reporter, "delete every photo", "BM_DeleteAllPhotos/iterations:3", "BM_PlainQueryAllPhotos");
        f.model.reset();
    }
    f.db.close();
    std::filesystem::remove_all(f.dir);
    context_release();
    return 0;
}
