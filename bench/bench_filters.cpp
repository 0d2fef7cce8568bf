// The photo filter model in front of the photo model, over the catalogue of the table-model benchmark
// (100,000 photos of 100 cameras in four groups) with every row already cached, each run against one
// plain SQLite query that filters and sorts the same rows on the same connection:
//   - switching the camera, and the rating, with the rows sorted by Added (goal: within 3x);
//   - re-sorting every row by Added and by Name (goal: within 3x);
//   - switching the group, whose test asks the catalogue once per row, measured on its own.
#include "app/gui/model/model_photofilter.h"
#include "app/gui/model/model_photogrid.h"

#include "bench_catalogue.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

using namespace qx;
using namespace benchcat;

namespace {

constexpr int k_addedColumn = 16;
constexpr int k_nameColumn = 1;

struct Models {
    std::unique_ptr<PhotoGridModel> photos;
    std::unique_ptr<FilteredPhotoModel> filter;
};

Models& models()
{
    static Models m;
    return m;
}

// A fresh filter over the shared model with every setting off and the rows sorted by Added.
FilteredPhotoModel& freshFilter()
{
    Models& m = models();
    m.filter.reset(new FilteredPhotoModel());
    m.filter->setSourceModel(m.photos.get());
    m.filter->sort(k_addedColumn);
    benchmark::DoNotOptimize(m.filter->rowCount());
    return *m.filter;
}

// The baseline: the ids and sort texts of the matching photos, filtered and sorted by SQLite.
void plainQuery(const char* sql, const char* text, int number)
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle(), sql, -1, &s, nullptr);
    if (text)
        sqlite3_bind_text(s, 1, text, -1, SQLITE_STATIC);
    else
        sqlite3_bind_int(s, 1, number);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
        rows++;
    }
    benchmark::DoNotOptimize(rows);
    sqlite3_finalize(s);
}

const char k_cameraSql[] = "SELECT p.id, p.date_added FROM photos p JOIN camera_metadata cm"
                           " ON p.camera_id = cm.camera_id WHERE cm.name = ?1 ORDER BY p.date_added";
const char k_groupSql[] = "SELECT p.id, p.date_added FROM photos p JOIN camera_metadata cm"
                          " ON p.camera_id = cm.camera_id WHERE cm.group_name = ?1 ORDER BY p.date_added";
const char k_ratingSql[] = "SELECT id, date_added FROM photos WHERE rating = ?1 ORDER BY date_added";
const char k_sortAddedSql[] = "SELECT id, date_added FROM photos WHERE ?1 ORDER BY date_added";
const char k_sortNameSql[] = "SELECT p.id, coalesce(nullif(p.name, ''), p.computed_name) AS shown FROM photos p"
                             " WHERE ?1 ORDER BY shown";

const char* const k_cameras[] = {"Camera 7", "Camera 42"};
const char* const k_groups[] = {"G1", "G2"};

void BM_FilterCamera(benchmark::State& state)
{
    FilteredPhotoModel& filter = freshFilter();
    int i = 0;
    for (auto _ : state) {
        filter.setFilterCamera(k_cameras[i++ % 2]);
        benchmark::DoNotOptimize(filter.rowCount());
    }
}
BENCHMARK(BM_FilterCamera)->Unit(benchmark::kMillisecond);

void BM_PlainCamera(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        plainQuery(k_cameraSql, k_cameras[i++ % 2], 0);
}
BENCHMARK(BM_PlainCamera)->Unit(benchmark::kMillisecond);

void BM_FilterRating(benchmark::State& state)
{
    FilteredPhotoModel& filter = freshFilter();
    int i = 0;
    for (auto _ : state) {
        filter.setFilterRatings({1 + i++ % 5});
        benchmark::DoNotOptimize(filter.rowCount());
    }
}
BENCHMARK(BM_FilterRating)->Unit(benchmark::kMillisecond);

void BM_PlainRating(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        plainQuery(k_ratingSql, nullptr, 1 + i++ % 5);
}
BENCHMARK(BM_PlainRating)->Unit(benchmark::kMillisecond);

// Every row sorted again, by Added or by Name; the plain query sorts all rows the same way.
void sortBy(benchmark::State& state, int column)
{
    FilteredPhotoModel& filter = freshFilter();
    filter.sort(column == k_addedColumn ? k_nameColumn : k_addedColumn);
    for (auto _ : state) {
        state.PauseTiming();
        filter.sort(column == k_addedColumn ? k_nameColumn : k_addedColumn);
        state.ResumeTiming();
        filter.sort(column);
        benchmark::DoNotOptimize(filter.index(0, 0));
    }
}
void BM_SortByAdded(benchmark::State& state) { sortBy(state, k_addedColumn); }
void BM_SortByName(benchmark::State& state) { sortBy(state, k_nameColumn); }
BENCHMARK(BM_SortByAdded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByName)->Unit(benchmark::kMillisecond);

void BM_PlainSortByAdded(benchmark::State& state)
{
    for (auto _ : state)
        plainQuery(k_sortAddedSql, nullptr, 1);
}
void BM_PlainSortByName(benchmark::State& state)
{
    for (auto _ : state)
        plainQuery(k_sortNameSql, nullptr, 1);
}
BENCHMARK(BM_PlainSortByAdded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSortByName)->Unit(benchmark::kMillisecond);

void BM_FilterGroup(benchmark::State& state)
{
    FilteredPhotoModel& filter = freshFilter();
    int i = 0;
    for (auto _ : state) {
        filter.setFilterGroup(k_groups[i++ % 2]);
        benchmark::DoNotOptimize(filter.rowCount());
    }
}
BENCHMARK(BM_FilterGroup)->Unit(benchmark::kMillisecond);

void BM_PlainGroup(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        plainQuery(k_groupSql, k_groups[i++ % 2], 0);
}
BENCHMARK(BM_PlainGroup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return runOnCatalogue(
        argc, argv, "qx_bench_filters",
        [] {
            Models& m = models();
            m.photos.reset(new PhotoGridModel());
            // A warm cache: every row read once, as the first sorted showing does.
            for (int row = 0; row < m.photos->rowCount(); row++)
                benchmark::DoNotOptimize(m.photos->data(m.photos->index(row, 0)));
        },
        [](const ::bench::RatioReporter& reporter) {
            ::bench::print_ratio(reporter, "switch camera, sorted (goal 3x)", "BM_FilterCamera", "BM_PlainCamera");
            ::bench::print_ratio(reporter, "switch rating, sorted (goal 3x)", "BM_FilterRating", "BM_PlainRating");
            ::bench::print_ratio(reporter, "re-sort by Added (goal 3x)", "BM_SortByAdded", "BM_PlainSortByAdded");
            ::bench::print_ratio(reporter, "re-sort by Name (goal 3x)", "BM_SortByName", "BM_PlainSortByName");
            ::bench::print_ratio(reporter, "switch group, a query per row", "BM_FilterGroup", "BM_PlainGroup");
        },
        [] {
            models().filter.reset();
            models().photos.reset();
        });
}
