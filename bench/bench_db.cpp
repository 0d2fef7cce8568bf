// The database layer against raw SQLite on the same SQL:
//   - 10,000 photo upserts in one transaction through SchemaContext::insertPhoto, and through raw
//     sqlite3_prepare/bind/step of the same statement on a connection with the same settings;
//   - getPhoto by id;
//   - the change-bus hook per written row: raw inserts with the update hook feeding a radio that listens
//     to photos, against the same inserts with no hook;
//   - the cost of enforced references: the raw upsert with foreign keys on (the program's setting, each
//     camera and node id looked up), against the statement with plain ids and foreign keys off.
// After the runs the ratios are printed (the layer's goal: under 20 % over raw).
#include "qx/core/context.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qx;

namespace {

// Rows one pass writes in the insert benchmarks. main also divides by it to get the time per row,
// so the loops and that sum must use the same count.
constexpr int ROWS = 10000;

// State shared by main and the benchmarks. main fills it before the runs and empties it
// afterwards.
struct Bench {
    std::filesystem::path dir;
    std::string layerFile;
    std::string rawFile;
    Db db;
    std::vector<PhotoRecord> photos;  // freed before the core goes down
};

Bench& fixture()
{
    // Built on the first call, which main makes after context_acquire, and destroyed only at
    // program exit. That is after context_release, so main closes the database and frees the
    // photos itself.
    static Bench b;
    return b;
}

// Builds the same record for the same n. The uuid carries n itself, so records made from different
// numbers have different uuids.
PhotoRecord sample_photo(int n)
{
    PhotoRecord r;
    string_format(&r.uuid, "bench-%08d", n);
    string_set_cstr(&r.owner, "studio");
    // Cycles through ids 1 to 8: n = 0 gives 1, n = 7 gives 8, n = 8 gives 1 again. main must have
    // inserted these eight cameras and node 1.
    r.camera_id = CameraId(1 + n % 8);
    r.node_id = NodeId(1);
    r.location = PHOTOLOCATION_Camera;
    string_format(&r.name, "IMG_%04d.CR3", n % 10000);
    string_copy(&r.original_name, &r.name);
    string_format(&r.original_path, "/DCIM/100CANON/IMG_%04d.CR3", n % 10000);
    string_set_cstr(&r.session_name, "Bench session");
    string_set_cstr(&r.date_captured, "2026-12-14 10:00:00");
    string_set_cstr(&r.hash, "9f3a0c11");
    string_set_cstr(&r.extension, ".CR3");
    string_set_cstr(&r.aperture, "f/8");
    string_set_cstr(&r.shutter_speed, "1/125");
    string_set_cstr(&r.iso, "100");
    string_set_cstr(&r.focal_length, "50mm");
    r.format = IMAGEFORMAT_Raw;
    r.width = 6720;
    r.height = 4480;
    r.num_bytes = 30000000;
    return r;
}

// The raw side binds the same 41 values the layer's upsert binds.
void raw_bind_photo(sqlite3_stmt* s, const PhotoRecord& r)
{
    // The length is passed explicitly, and SQLITE_TRANSIENT makes SQLite copy the bytes before the
    // call returns, so the bound value does not depend on the record's lifetime.
    auto text = [&](int i, const String& v) { sqlite3_bind_text(s, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT); };
    auto name = [&](int i, const string_t* v) { sqlite3_bind_text(s, i, v->cstr, int(v->length), SQLITE_TRANSIENT); };
    text(1, r.uuid);
    text(2, r.owner);
    sqlite3_bind_int64(s, 3, r.camera_id.id);
    sqlite3_bind_int64(s, 4, r.node_id.id);
    name(5, PhotoLocation_to_string(r.location));
    // The order here is the parameter order: entry 0 goes to parameter 6 and entry 16 to parameter
    // 22, right before the four barcode coordinates at 23 to 26. Moving an entry would put its
    // value in another column.
    const String* texts[] = {&r.name, &r.original_name, &r.original_path, &r.computed_name, &r.session_name,
                             &r.date_captured, &r.origin, &r.hash, &r.barcode_info, &r.barcode_format, &r.extension,
                             &r.aperture, &r.shutter_speed, &r.iso, &r.focal_length, &r.persistent_id, &r.filename};
    for (int i = 0; i < 17; i++)
        text(6 + i, *texts[i]);
    sqlite3_bind_double(s, 23, r.barcode_location.min.x);
    sqlite3_bind_double(s, 24, r.barcode_location.min.y);
    sqlite3_bind_double(s, 25, r.barcode_location.max.x);
    sqlite3_bind_double(s, 26, r.barcode_location.max.y);
    name(27, ImageFormat_to_string(r.format));
    name(28, Orientation_to_string(r.orientation));
    name(29, PhotoBackupStatus_to_string(r.backup_status));
    // Twelve integers for parameters 30 to 41, again in the statement's order; the flags are
    // widened to 64 bits like the rest.
    const int64_t numbers[] = {r.storage_id, r.width, r.height, int64_t(r.num_bytes), r.is_image, r.is_hidden,
                               r.is_scanned, r.is_saved, r.batch_num, r.sequence_num, r.session_num, r.rating};
    for (int i = 0; i < 12; i++)
        sqlite3_bind_int64(s, 30 + i, numbers[i]);
}

// Opens a new connection to the raw file, which the caller must close. The foreign key setting
// belongs to the connection and not to the file, so it is set explicitly both ways and before any
// transaction, inside which SQLite ignores the change.
sqlite3* raw_open(bool foreignKeys = true)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(fixture().rawFile.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    // Waits up to five seconds for a lock held by another connection before a statement gives up
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, foreignKeys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;", nullptr, nullptr, nullptr);
    return db;
}

// The upsert as it was before references were enforced: the ids go in as they are.
std::string unchecked_upsert()
{
    // Swaps each id lookup for its bare parameter. The numbers ?3 and ?4 stay, so raw_bind_photo
    // serves both statements. The search texts must match the layer's SQL to the character: one
    // that is not found is left unreplaced, and its lookup would still be measured.
    std::string sql = UpsertPhotoStatement::sqlText();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"(SELECT id FROM cameras WHERE id = ?3)", "?3"},
                                   {"(SELECT id FROM nodes WHERE id = ?4)", "?4"}}) {
        const size_t at = sql.find(from);
        if (at != std::string::npos)
            sql.replace(at, from.size(), to);
    }
    return sql;
}

// Writes all photos in one transaction through a statement the caller prepared, so neither
// preparing it nor a commit per row enters the figure.
void raw_insert_all(sqlite3* db, sqlite3_stmt* s, const std::vector<PhotoRecord>& photos)
{
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (const PhotoRecord& r : photos) {
        raw_bind_photo(s, r);
        // Steps on while rows come back, so a statement that returns a row is read and still runs
        // to its end.
        while (sqlite3_step(s) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        // SQLite refuses new bindings on a statement that has been stepped and not reset. The
        // reset keeps the old values, so they are cleared separately.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

const std::vector<PhotoRecord>& photos()
{
    // Filled on the first call and reused afterwards, so every benchmark works on the same
    // records.
    std::vector<PhotoRecord>& all = fixture().photos;
    if (all.empty())
        for (int i = 0; i < ROWS; i++)
            all.push_back(sample_photo(i));
    return all;
}

void BM_InsertPhotoLayer(benchmark::State& state)
{
    SchemaContext context;
    for (auto _ : state) {
        {
            // The inner block ends the transaction object's life before the timer is paused, so
            // the commit and the object's destruction both count as layer time.
            DbTransaction tr = context.beginTransaction();
            for (const PhotoRecord& r : photos())
                benchmark::DoNotOptimize(context.insertPhoto(tr, r));
            tr.commit();
        }
        // The table is emptied off the clock, so each pass inserts into an empty table instead of
        // meeting the rows of the pass before.
        state.PauseTiming();
        context.connection().exec("DELETE FROM photos;");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * ROWS);
}
BENCHMARK(BM_InsertPhotoLayer)->Unit(benchmark::kMillisecond);

// The raw counterpart of BM_InsertPhotoLayer. The flag picks both the connection's foreign key
// setting and the matching SQL, so the two change together.
void insert_raw(benchmark::State& state, bool enforced)
{
    sqlite3* db = raw_open(enforced);
    sqlite3_stmt* s = nullptr;
    const std::string sql = enforced ? std::string(UpsertPhotoStatement::sqlText()) : unchecked_upsert();
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    for (auto _ : state) {
        raw_insert_all(db, s, photos());
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM photos;", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations()) * ROWS);
}

void BM_InsertPhotoRaw(benchmark::State& state) { insert_raw(state, true); }
BENCHMARK(BM_InsertPhotoRaw)->Unit(benchmark::kMillisecond);

void BM_InsertPhotoRawUnchecked(benchmark::State& state) { insert_raw(state, false); }
BENCHMARK(BM_InsertPhotoRawUnchecked)->Unit(benchmark::kMillisecond);

void BM_GetPhoto(benchmark::State& state)
{
    SchemaContext context;
    {
        // Fills the table before the timed loop, so only the reads are measured.
        DbTransaction tr = context.beginTransaction();
        for (const PhotoRecord& r : photos())
            context.insertPhoto(tr, r);
        tr.commit();
    }
    const std::vector<PhotoId> ids = context.getAllPhotoIds();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(context.getPhoto(ids[i]));
        // Walks the ids in turn and wraps after the last, so successive reads ask for different
        // photos: with 10,000 ids, index 9999 is followed by 0.
        i = (i + 1) % ids.size();
    }
    context.connection().exec("DELETE FROM photos;");
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GetPhoto);

// Raw inserts with the connection's update hook feeding the change bus (a radio listening to photos,
// drained after every batch), or with no hook at all.
class Drain : public DbListener
{
public:
    void handleInserted(uint32_t, const std::vector<int64_t>& ids) override { benchmark::DoNotOptimize(ids.size()); }
    void handleUpdated(uint32_t, const std::vector<int64_t>&) override {}
    void handleDeleted(uint32_t, const std::vector<int64_t>&) override {}
};

// SQLite calls this during sqlite3_step for a changed row, on the thread that runs the step. It
// wraps the two names and passes the change on to the radio, so its cost falls inside the timed
// insert loop.
void hook(void*, int op, const char* database, const char* table, sqlite3_int64 rowid)
{
    const string_t d = string_make(database), t = string_make(table);
    db_radio_update_hook(op, &d, &t, rowid);
}

// Both variants run the same inserts, listener and dispatch calls; only the registration of the
// hook differs, so the difference between their times is the cost of the bus.
void insert_with_hook(benchmark::State& state, bool withHook)
{
    sqlite3* db = raw_open();
    if (withHook)
        sqlite3_update_hook(db, &hook, nullptr);
    sqlite3_stmt* s = nullptr;
    // Sets only the uuid, which keeps the write itself small beside the cost of the hook.
    sqlite3_prepare_v2(db, "INSERT INTO photos (uuid) VALUES (?1)", -1, &s, nullptr);
    SchemaContext context;  // the main radio, attached while the layer's connection is open
    Drain drain;
    context.radio().addListener(&drain, DBTABLE_photos);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        for (const PhotoRecord& r : photos()) {
            // SQLITE_STATIC binds without a copy. This holds because the strings live in the
            // fixture's photos, which stay unchanged until after the runs.
            sqlite3_bind_text(s, 1, r.uuid.c_str(), int(r.uuid.size()), SQLITE_STATIC);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        // Delivery to the listener is timed together with the inserts.
        context.radio().dispatch();
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM photos;", nullptr, nullptr, nullptr);
        // Takes whatever the delete queued while the clock is stopped, so it does not count
        // towards the next pass.
        context.radio().dispatch();
        state.ResumeTiming();
    }
    // The listener is a local object, so it is taken off the radio before it goes out of scope.
    context.radio().removeListener(&drain);
    sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations()) * ROWS);
}

void BM_WritesWithChangeBus(benchmark::State& state) { insert_with_hook(state, true); }
BENCHMARK(BM_WritesWithChangeBus)->Unit(benchmark::kMillisecond);

void BM_WritesWithoutHook(benchmark::State& state) { insert_with_hook(state, false); }
BENCHMARK(BM_WritesWithoutHook)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Comes before the first call of fixture(), whose members use the core, and is paired with
    // context_release at the end.
    context_acquire();
    Bench& b = fixture();
    // The process id in the name keeps runs at the same time out of each other's files.
    b.dir = std::filesystem::temp_directory_path() / ("qx_bench_db_" + std::to_string(getpid()));
    std::filesystem::create_directories(b.dir);
    b.layerFile = (b.dir / "layer.sqlite").string();
    b.rawFile = (b.dir / "raw.sqlite").string();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    // Both files get the schema through the layer, and the eight cameras and the node the photos name.
    for (const std::string& file : {b.rawFile, b.layerFile}) {
        // The order of the files matters: the raw one is prepared first and closed again, the
        // layer's comes last and stays open, since the SchemaContext benchmarks work on it.
        const string_t path = string_make(file.c_str());
        b.db.open(&path);
        std::string parents = "INSERT INTO nodes (id, address) VALUES (1, '10.0.0.1');";
        for (int n = 1; n <= 8; n++)
            parents += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (" + std::to_string(n) +
                       ", 1, 'camera-" + std::to_string(n) + "', 'S" + std::to_string(n) + "');";
        SchemaContext().connection().exec(parents.c_str());
        if (file == b.rawFile)
            b.db.close();
    }
    // Builds the records now, so that the first benchmark to ask for them does not pay for it.
    photos();

    ::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A ratio is printed only if both times are above zero, which also keeps zero out of the
    // divisor. With 12 ms for the layer and 10 ms raw it reads 1.20x and +20.0 %.
    const double layerTime = reporter.seconds("BM_InsertPhotoLayer"), rawTime = reporter.seconds("BM_InsertPhotoRaw");
    if (layerTime > 0 && rawTime > 0)
        printf("insertPhoto x%d: layer %.2fx raw sqlite (%+.1f %%)\n", ROWS, layerTime / rawTime,
               (layerTime / rawTime - 1.0) * 100.0);
    const double unchecked = reporter.seconds("BM_InsertPhotoRawUnchecked");
    if (rawTime > 0 && unchecked > 0)
        printf("references enforced: %.2fx the unchecked upsert (%+.1f %%)\n", rawTime / unchecked,
               (rawTime / unchecked - 1.0) * 100.0);
    // The difference of the two passes is spread over the rows: 12 ms against 10 ms leaves 2 ms,
    // which over 10,000 rows is 200 ns each.
    const double withBus = reporter.seconds("BM_WritesWithChangeBus"), without = reporter.seconds("BM_WritesWithoutHook");
    if (withBus > 0 && without > 0)
        printf("change bus: %.0f ns per written row (%.2fx the writes without hook)\n",
               (withBus - without) / ROWS * 1e9, withBus / without);
    // The database is closed before its directory is removed and before the core is released.
    b.db.close();
    b.photos.clear();
    b.photos.shrink_to_fit();
    std::filesystem::remove_all(b.dir);
    context_release();
    return 0;
}
