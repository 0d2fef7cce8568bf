// Task pools: the operations on a task's header (the pool itself is a template in taskpool.h).
#include "qx/core/taskpool.h"

void task_add_part(taskheader_t* obj)
{
    qx_ASSERT(obj != nullptr);
    if (!obj)
        return;
    qx_ASSERT(obj->num_pending > 0);
    obj->num_pending += 1;
}

bool task_complete(taskheader_t* obj, bool part_ok)
{
    qx_ASSERT(obj != nullptr);
    if (!obj)
        return false;
    qx_ASSERT(obj->num_pending > 0);
    if (obj->num_pending == 0)
        return false;  // a late or repeated reply must not wrap the count and revive the task
    if (!part_ok)
        obj->ok = false;
    obj->num_pending -= 1;
    return obj->num_pending == 0;
}

void task_discard(taskheader_t* obj)
{
    qx_ASSERT(obj != nullptr);
    if (!obj)
        return;
    obj->ok = false;
    obj->num_pending = 0;
}

uint32_t task_mapping(const taskheader_t* obj)
{
    qx_ASSERT(obj != nullptr);
    return obj ? obj->mapping : 0;
}

bool task_ok(const taskheader_t* obj)
{
    qx_ASSERT(obj != nullptr);
    return obj ? obj->ok : false;
}
