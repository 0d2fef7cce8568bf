// Task pools: work that is finished only when several answers have come back.
//
// A task carries a non-zero 32-bit mapping that travels with its outgoing requests as their user id,
// so each reply finds its task again; the task counts the parts still pending and remembers whether
// any part failed. The pool keeps its live tasks sorted by mapping. A pool and its tasks belong to one
// thread. Header and payload of a task are one tracked allocation (tag "tsk").
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <utility>

struct taskheader_t {
    uint32_t mapping;      // number in the pool; 0 until the pool assigns one
    uint32_t num_pending;  // parts still outstanding; 0 means finished
    bool ok;               // no completed part has failed so far
};

template <class T>
struct task_t : taskheader_t {
    T payload;  // constructed with the task, destroyed when it is freed
};

// Operations on the header, whatever the payload.
void task_add_part(taskheader_t* obj);
// Ends one pending part; true when it was the last.
bool task_complete(taskheader_t* obj, bool part_ok);
// Marks the task failed with nothing pending, so that the next collection frees it.
void task_discard(taskheader_t* obj);
uint32_t task_mapping(const taskheader_t* obj);
bool task_ok(const taskheader_t* obj);

template <class T>
struct taskpool_t {
    uint32_t next_mapping;
    array_t<task_t<T>*> tasks;  // sorted by mapping, each mapping once
};

// Tasks order by their mapping in the pool's array.
template <class T>
int32_t array_element_compare(task_t<T>* const& a, task_t<T>* const& b)
{
    return a->mapping < b->mapping ? -1 : (a->mapping > b->mapping ? 1 : 0);
}

template <class T>
task_t<T>* task_new()
{
    task_t<T>* obj = memory_new<task_t<T>>(qx_tag("tsk"), 0);
    if (!obj)
        return nullptr;
    obj->mapping = 0;
    obj->num_pending = 0;
    obj->ok = true;
    return obj;
}

template <class T>
void task_free(task_t<T>* obj)
{
    if (!obj)
        return;
    qx_ASSERT(obj->num_pending == 0);
    memory_free(obj);  // runs the payload's destructor
}

template <class T>
T* task_data(task_t<T>* obj)
{
    qx_ASSERT(obj != nullptr);
    return obj ? &obj->payload : nullptr;
}

template <class T>
void taskpool_init(taskpool_t<T>& obj)
{
    obj.next_mapping = 1;
    array_init(obj.tasks);
    obj.tasks.is_sorted = true;
}

template <class T>
void taskpool_free(taskpool_t<T>& obj)
{
    qx_ASSERT(array_is_empty(obj.tasks));
    array_free(obj.tasks);
}

template <class T>
array_t<task_t<T>*>& taskpool_tasks(taskpool_t<T>& obj)
{
    return obj.tasks;
}

// Binary search by mapping (key: the mapping, element: a task pointer).
template <class T>
int32_t taskpool_mapping_compare(const void* key, const void* elem)
{
    const uint32_t mapping = *static_cast<const uint32_t*>(key);
    const uint32_t other = (*static_cast<task_t<T>* const*>(elem))->mapping;
    return mapping < other ? -1 : (mapping > other ? 1 : 0);
}

template <class T>
bool taskpool_bfind(const taskpool_t<T>& obj, uint32_t mapping, uint64_t* index)
{
    return arraybase_bfind(obj.tasks, &mapping, index, sizeof(task_t<T>*), &taskpool_mapping_compare<T>);
}

template <class T>
task_t<T>* taskpool_create(taskpool_t<T>& obj)
{
    // 0 is never handed out. After the counter wraps, numbers still held by long-lived tasks are
    // skipped, so a reply can never reach the wrong task.
    uint32_t m;
    do {
        m = obj.next_mapping++;
        if (m == 0) {
            m = 1;
            obj.next_mapping = 2;
        }
    } while (array_not_empty(obj.tasks) && taskpool_bfind(obj, m, nullptr));

    task_t<T>* task = task_new<T>();
    if (!task)
        return nullptr;
    task->mapping = m;
    task->num_pending = 1;
    task->ok = true;
    if (!array_sorted_insert(obj.tasks, task)) {
        task->num_pending = 0;
        task_free(task);
        return nullptr;
    }
    return task;
}

template <class T>
task_t<T>* taskpool_find(taskpool_t<T>& obj, uint32_t mapping)
{
    qx_ASSERT(mapping != 0);
    uint64_t index = 0;
    const bool ok = taskpool_bfind(obj, mapping, &index);
    qx_ASSERT(ok);
    return ok ? *array_get(obj.tasks, index) : nullptr;
}

template <class T>
void taskpool_release(taskpool_t<T>& obj, task_t<T>* task)
{
    qx_ASSERT(task != nullptr);
    if (!task)
        return;
    qx_ASSERT(task->mapping != 0);
    if (task->num_pending > 0)
        return;
    uint64_t index = 0;
    bool ok;
    if (obj.tasks.is_sorted)
        ok = taskpool_bfind(obj, task->mapping, &index);
    else
        ok = array_lfind(obj.tasks, task, &index);
    qx_ASSERT(ok);
    if (!ok)
        return;
    task_free(task);
    array_remove(obj.tasks, index);
}

template <class T>
void taskpool_collect(taskpool_t<T>& obj)
{
    uint64_t i = 0;
    while (i < array_size(obj.tasks)) {
        task_t<T>* task = *array_get(obj.tasks, i);
        if (task->num_pending == 0) {
            task_free(task);
            array_remove(obj.tasks, i);
        } else {
            ++i;
        }
    }
}
