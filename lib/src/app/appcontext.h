// The application record: every long-lived service of the program in one block, built in a fixed
// order and taken down in reverse, reachable from any thread through qx::AppContext.
#pragma once

#include "app/api.h"
#include "app/backup.h"
#include "app/crashreporter.h"
#include "app/discovery.h"
#include "app/externalapi.h"
#include "app/gui/resources.h"
#include "app/logic.h"
#include "app/network.h"
#include "app/notice.h"
#include "app/presets.h"
#include "app/productversion.h"
#include "app/scriptparameters.h"
#include "barcode/barcode_client.h"
#include "grid/grid.h"

#include <new>

namespace qx {
class Options;
class Db;
}  // namespace qx

// Room for one member, built and destroyed explicitly so that the order is the record's own and a
// failed constructor can be unwound member by member.
template <class T>
struct appslot_t {
    alignas(T) unsigned char bytes[sizeof(T)];

    T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(bytes)); }
    T* operator->() { return get(); }
    T& operator*() { return *get(); }
};

// The members in construction order: (field, type). Destruction runs this list backwards.
// `discovery` is a tracked block of its own; `options` and `db` are owned pointers, empty until the
// options record and the database handle exist.
#define APPCONTEXT_MEMBERS(X)                   \
    X(bugsplat, qx::Bugsplat)                   \
    X(version, qx::ProductVersion)              \
    X(grid, grid_t)                             \
    X(barcode, qx::Barcode)                     \
    X(discovery, qx::DiscoveryManager*)         \
    X(api, qx::Api)                             \
    X(external_api, qx::ExternalApi)            \
    X(logic, qx::Logic)                         \
    X(network, qx::Network)                     \
    X(notice, qx::Notice)                       \
    X(options, qx::Options*)                    \
    X(presets, qx::Presets)                     \
    X(resources, qx::Resources)                 \
    X(script_parameters, qx::ScriptParameters)  \
    X(backup, qx::Backup)                       \
    X(db, qx::Db*)

struct appcontext_t {
#define APPCONTEXT_SLOT(field, type) appslot_t<type> field;
    APPCONTEXT_MEMBERS(APPCONTEXT_SLOT)
#undef APPCONTEXT_SLOT
    uint32_t constructed;  // members built so far, in list order
};

// The one record; null outside qx::AppContext::run.
extern appcontext_t* gblCtx;

// For tests and diagnostics: called before each member is built (constructing true; returning false
// makes that member fail as if its constructor had thrown) and before each is destroyed (false; the
// result is ignored). Null removes it.
// Builds the record in member order and makes it the current one; null when a record exists already
// or a member failed to build (the members built so far are unwound). qx::AppContext::run uses it;
// tests drive the controller through it.
appcontext_t* appcontext_create();
// Takes the record down in reverse order; gblCtx is null afterwards.
void appcontext_free(appcontext_t* ctx);

typedef bool (*appcontext_trace_t)(const char* member, bool constructing);
void appcontext_set_trace(appcontext_trace_t trace);

namespace qx {

// A cheap handle on the record: construct it where a member is needed, on any thread, while the
// record exists.
class AppContext {
public:
    AppContext();
    virtual ~AppContext() = default;

    // Builds the record, runs the controller and frees the record; returns the process exit code
    // (1 when the record cannot be built). A worker thread that did not end at the stop may still use
    // the record: then it is not freed, and workersLeft() is true.
    static int run();
    // A worker still ran when the controller stopped: the process must end without destroying what
    // it may use (static objects included).
    static bool workersLeft();

    appcontext_t* record() const { return m_ctx; }
    appcontext_t* operator->() const { return m_ctx; }

    ProductVersion& version() const { return *m_ctx->version; }
    grid_t& grid() const { return *m_ctx->grid; }
    Barcode& barcode() const { return *m_ctx->barcode; }
    DiscoveryManager* discovery() const { return *m_ctx->discovery; }
    Api& api() const { return *m_ctx->api; }
    ExternalApi& externalApi() const { return *m_ctx->external_api; }
    Logic& logic() const { return *m_ctx->logic; }
    Network& network() const { return *m_ctx->network; }
    Notice& notice() const { return *m_ctx->notice; }
    // Null until the options record exists.
    Options* options() const { return *m_ctx->options; }
    Presets& presets() const { return *m_ctx->presets; }
    Resources& resources() const { return *m_ctx->resources; }
    ScriptParameters& scriptParameters() const { return *m_ctx->script_parameters; }
    Backup& backup() const { return *m_ctx->backup; }
    // Null until the database handle exists.
    Db* db() const { return *m_ctx->db; }

private:
    appcontext_t* m_ctx;
};

}  // namespace qx
