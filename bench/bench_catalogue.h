// The studio-sized catalogue that the table-model benchmarks run on (100 cameras with their 15
// properties in four groups, 20 nodes, 100,000 photos, 10,000 barcodes), made in a throw-away folder on
// the main thread's connection, and the plain SQLite helpers their baselines use.
#pragma once

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace benchcat {

constexpr int CAMERAS = 100;
constexpr int NODES = 20;
constexpr int PHOTOS = 100000;
constexpr int BARCODES = 10000;

inline sqlite3* handle() { return qx::SchemaContext().connection().handle(); }
// A statement that fails ends the run: a benchmark over a catalogue that did not fill measures nothing.
inline void exec(const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "catalogue set-up failed: %s\n", error ? error : "unknown error");
        std::exit(1);
    }
}
inline void dispatch() { qx::SchemaContext().radio().dispatch(); }

inline int64_t maxPhotoId()
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle(), "SELECT MAX(id) FROM photos", -1, &s, nullptr);
    const int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return id;
}

// Photos of every camera and node in turn, ratings 0 to 5, 50 batches, added a second apart in id order
// (as a session adds them: the catalogue's id order and date order agree).
inline void insertPhotos(int count)
{
    exec("BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(count) +
         ") INSERT INTO photos (uuid, camera_id, node_id, name, computed_name, width, height, num_bytes, rating, batch_num,"
         " session_name, aperture, iso, date_captured, date_added)"
         " SELECT lower(hex(randomblob(16))), 1 + i % 100, 1000 + i % 20, 'IMG_' || i || '.jpg', 'c' || i, 6000, 4000,"
         " 5000000 + i, i % 6, i % 50, 'session', 'f/8', '100', '2026-01-01 10:00:00',"
         " datetime('2026-01-01 10:00:00', '+' || i || ' seconds') FROM k; COMMIT;");
}

inline void populate()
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

// The catalogue file in a folder of its own, open on the calling thread while the object lives.
class Catalogue {
public:
    explicit Catalogue(const char* name)
        : m_dir(std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(m_dir);
        const std::string file = (m_dir / "catalogue.sqlite").string();
        const string_t path = string_make(file.c_str());
        m_db.open(&path);
    }
    ~Catalogue()
    {
        m_db.close();
        std::filesystem::remove_all(m_dir);
    }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

private:
    std::filesystem::path m_dir;
    qx::Db m_db;
};

// A benchmark program's run: the catalogue made and filled, `prepare` (the models), the selected
// benchmarks, `report` (the ratios), `finish` (the models gone), and the catalogue removed.
inline int runOnCatalogue(int argc, char** argv, const char* name, const std::function<void()>& prepare,
                          const std::function<void(const ::bench::RatioReporter&)>& report,
                          const std::function<void()>& finish)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    {
        Catalogue catalogue(name);
        qx::SchemaContext context;  // keeps the main radio attached while the runs last
        populate();
        prepare();
        ::bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        report(reporter);
        finish();
    }
    context_release();
    return 0;
}

}  // namespace benchcat
