/*
 * Builds the application's long-lived services inside one allocated block and takes them down in
 * reverse. The create function allocates the block, attaches the teardown function to it, then
 * walks a member table whose entries construct each slot in place. The count of built members,
 * kept in the record, drives both a normal free and the unwinding of a failed build. The global
 * pointer is published only after the last member succeeds, so a member's constructor cannot reach
 * the record through AppContext.
 */
#include "app/appcontext.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <atomic>

appcontext_t* gblCtx = nullptr;

static std::atomic<appcontext_trace_t> g_trace{nullptr};

void appcontext_set_trace(appcontext_trace_t trace)
{
    g_trace.store(trace);
}

// ---- building and destroying one member ------------------------------------------------------------

template <class T>
static void member_build(appslot_t<T>& slot)
{
    new (slot.bytes) T();
}

static void member_build(appslot_t<qx::DiscoveryManager*>& slot)
{
    new (slot.bytes) qx::DiscoveryManager*(qx::DiscoveryManager::create());
    // Throwing turns a null result into a build failure: the slot is not counted, so teardown
    // never visits it.
    if (!*slot.get())
        throw std::bad_alloc();
}

static void member_build(appslot_t<qx::Options*>& slot)
{
    new (slot.bytes) qx::Options*(nullptr);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "options record: not available yet");
}

static void member_build(appslot_t<qx::Db*>& slot)
{
    new (slot.bytes) qx::Db*(nullptr);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "database handle: not available yet");
}

template <class T>
static void member_destroy(appslot_t<T>& slot)
{
    slot.get()->~T();
}

static void member_destroy(appslot_t<qx::DiscoveryManager*>& slot)
{
    if (qx::DiscoveryManager* discovery = *slot.get())
        memory_free(discovery);
}

// Nothing is owned yet; these grow with the options record and the database handle.
static void member_destroy(appslot_t<qx::Options*>&) {}
static void member_destroy(appslot_t<qx::Db*>&) {}

struct appmember_t {
    const char* name;
    void (*build)(appcontext_t*);
    void (*destroy)(appcontext_t*);
};

// Expanded from the same list as the record's slots, so table order and field order cannot drift
// apart. Overload resolution picks the pointer versions of the helpers over the templates.
static const appmember_t k_members[] = {
#define APPCONTEXT_ENTRY(field, type)                                  \
    {#field, [](appcontext_t* ctx) { member_build(ctx->field); },      \
     [](appcontext_t* ctx) { member_destroy(ctx->field); }},
    APPCONTEXT_MEMBERS(APPCONTEXT_ENTRY)
#undef APPCONTEXT_ENTRY
};

// The record's at-free function: the members built so far, newest first. Must not throw.
static void appcontext_destroy(void* data, uint64_t) noexcept
{
    appcontext_t* ctx = static_cast<appcontext_t*>(data);
    while (ctx->constructed > 0) {
        // The decrement comes first because the count is one past the last built member. If api,
        // at index 5, fails, the count is 5 and unwinding starts at index 4, discovery.
        const appmember_t& member = k_members[--ctx->constructed];
        if (appcontext_trace_t trace = g_trace.load())
            trace(member.name, false);
        member.destroy(ctx);
    }
}

static bool appcontext_build(appcontext_t* ctx)
{
    for (const appmember_t& member : k_members) {
        appcontext_trace_t trace = g_trace.load();
        if (trace && !trace(member.name, true)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to construct application member: %s", member.name);
            return false;
        }
        try {
            member.build(ctx);
        } catch (...) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to construct application member: %s", member.name);
            return false;
        }
        // Counted only after the build returns, so a member that threw is not destroyed.
        ctx->constructed++;
    }
    return true;
}

namespace qx {

AppContext::AppContext() : m_ctx(gblCtx)
{
    qx_ASSERT(gblCtx != nullptr);
}

static bool g_workers_left = false;

int AppContext::run()
{
    appcontext_t* ctx = appcontext_create();
    if (!ctx)
        return 1;
    int result = ctx->logic->run();
    g_workers_left = !ctx->logic->workersEnded();
    // When workers remain, gblCtx also stays set, so their AppContext handles keep resolving.
    if (!g_workers_left)
        appcontext_free(ctx);
    return result;
}

bool AppContext::workersLeft()
{
    return g_workers_left;
}

}  // namespace qx

appcontext_t* appcontext_create()
{
    qx_ASSERT(gblCtx == nullptr);
    // A second record would orphan the first and clear the pointer under its feet: refuse it.
    if (gblCtx)
        return nullptr;

    constexpr uint64_t alignment = alignof(appcontext_t) < 8 ? 8 : alignof(appcontext_t);
    void* block = memory_alloc(sizeof(appcontext_t), alignment, qx_tag("app"), 0);
    if (!block)
        return nullptr;
    appcontext_t* ctx = new (block) appcontext_t;
    // Placement new without parentheses leaves the record uninitialized, so the count must be zero
    // before the at-free function that reads it is attached.
    ctx->constructed = 0;
    memory_set_atfree(block, &appcontext_destroy, 0);
    if (!appcontext_build(ctx)) {
        memory_free(block);  // unwinds the members built so far
        return nullptr;
    }
    gblCtx = ctx;
    return ctx;
}

void appcontext_free(appcontext_t* ctx)
{
    if (!ctx)
        return;
    qx_ASSERT(ctx == gblCtx);
    // The at-free function runs in this call while gblCtx is still set, so member destructors can
    // still reach the record.
    memory_free(ctx);
    gblCtx = nullptr;
}
