// The photo table model over a studio-sized catalogue (100 cameras with their 15 properties, 20
// nodes, 100,000 photos, 10,000 barcodes), each run against one plain SQLite query of the same
// columns and rows on the same connection:
//   - a reset and one pass over every photo row, as a sorting proxy makes (goal: within 3x);
//   - bursts of 100 photos inserted, updated and deleted, delivered through one radio dispatch and
//     read back (goal: within 5x);
//   - deleting every photo in one notification.
#include "app/gui/model/model_photogrid.h"

#include "bench_catalogue.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace qx;
using namespace benchcat;

namespace {

constexpr int BURST = 100;

// The photo model's columns, in one query over every row (or a range of ids).
const char k_plainSql[] =
    "SELECT p.location, p.name, p.computed_name, cm.name, n.name, p.batch_num, p.session_num, p.session_name,"
    " p.width || 'x' || p.height, p.format, p.aperture, p.shutter_speed, p.iso, p.focal_length, p.num_bytes,"
    " p.date_captured, p.date_added, p.barcode_info, p.backup_status, p.rating, p.is_hidden, p.is_image, p.is_saved"
    " FROM photos p LEFT JOIN camera_metadata cm ON p.camera_id = cm.camera_id LEFT JOIN nodes n ON p.node_id = n.id"
    " WHERE p.id >= ?1 AND p.id <= ?2";

std::unique_ptr<PhotoGridModel>& photoModel()
{
    static std::unique_ptr<PhotoGridModel> model;
    return model;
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

// A reset of a model in use: a sorting proxy reads the sort column of every row; that reads the whole
// row. The model has been read through once before the timed resets, as a shown window's model has:
// a new model's first pass also makes its row storage, which later resets reuse.
void resetAndPass(PhotoGridModel& model)
{
    model.resetRecords();
    for (int row = 0; row < model.rowCount(); row++)
        benchmark::DoNotOptimize(model.data(model.index(row, 1)));
}

void BM_ModelResetAndPass(benchmark::State& state)
{
    PhotoGridModel& model = *photoModel();
    resetAndPass(model);
    for (auto _ : state)
        resetAndPass(model);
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
    PhotoGridModel& model = *photoModel();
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
    PhotoGridModel& model = *photoModel();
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
    return runOnCatalogue(
        argc, argv, "qx_bench_models", [] { photoModel().reset(new PhotoGridModel()); },
        [](const ::bench::RatioReporter& reporter) {
            ::bench::print_ratio(reporter, "reset and full pass (goal 3x)", "BM_ModelResetAndPass", "BM_PlainQueryAllPhotos");
            ::bench::print_ratio(reporter, "100-photo insert burst (goal 5x)", "BM_BurstInsert/iterations:200", "BM_PlainQueryBurst");
            ::bench::print_ratio(reporter, "100-photo update burst (goal 5x)", "BM_BurstUpdate/iterations:200", "BM_PlainQueryBurst");
            ::bench::print_ratio(reporter, "100-photo delete burst (goal 5x)", "BM_BurstDelete/iterations:200", "BM_PlainQueryBurst");
            ::bench::print_ratio(reporter, "delete every photo", "BM_DeleteAllPhotos/iterations:3", "BM_PlainQueryAllPhotos");
        },
        [] { photoModel().reset(); });
}
