/*
 * Exercises a pool of tasks with a typed payload, found by a nonzero 32-bit mapping. A task starts
 * with one pending part; task_add_part raises the count, task_complete lowers it, and task_discard
 * ends the task as failed. taskpool_release and taskpool_collect then remove only tasks with
 * nothing pending. The tests share the fixture's pool and must leave it initialised, because
 * TearDown empties and frees it.
 */
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/string.h"
#include "qx/core/taskpool.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qxtest::AssertLog;

// The name owns its text, so freeing a task has to clean up the payload as well.
struct Job {
    qx::String name;
    int parts_seen = 0;
};

class TaskPool : public qxtest::ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        taskpool_init(pool);
    }
    // The order matters: collecting skips pending tasks, so they are discarded first, and
    // taskpool_free asserts that no task is left. The context goes last.
    void TearDown() override
    {
        for (task_t<Job>* task : live())
            task_discard(task);
        taskpool_collect(pool);
        taskpool_free(pool);
        ContextTest::TearDown();
    }
    std::vector<uint32_t> mappings()
    {
        std::vector<uint32_t> out;
        for (task_t<Job>* task : live())
            out.push_back(task_mapping(task));
        return out;
    }
    // Returns a copy of the pointers, so a loop over it is not upset when the pool's array
    // changes. A pointer is good only until its task is freed.
    std::vector<task_t<Job>*> live()
    {
        array_t<task_t<Job>*>& tasks = taskpool_tasks(pool);
        return std::vector<task_t<Job>*>(array_data(tasks), array_end(tasks));
    }

    taskpool_t<Job> pool;
};

TEST_F(TaskPool, MappingsStartAtOneAndWrapPastZero)
{
    task_t<Job>* first = taskpool_create(pool);
    task_t<Job>* second = taskpool_create(pool);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(task_mapping(first), 1u);
    EXPECT_EQ(task_mapping(second), 2u);
    EXPECT_TRUE(task_ok(first));

    // Free mapping 2 again; mapping 1 stays live across the wrap.
    task_discard(second);
    taskpool_release(pool, second);

    // Puts the counter at its largest value, so that the second creation below is the one that
    // wraps.
    pool.next_mapping = UINT32_MAX;
    task_t<Job>* last = taskpool_create(pool);
    task_t<Job>* wrapped = taskpool_create(pool);
    task_t<Job>* after = taskpool_create(pool);
    EXPECT_EQ(task_mapping(last), UINT32_MAX);
    // 0 is never handed out, and 1 is still held by the first task, so the counter moves on to 2.
    EXPECT_EQ(task_mapping(wrapped), 2u);
    EXPECT_EQ(task_mapping(after), 3u);
    // The array stays sorted by mapping whatever the creation order.
    EXPECT_EQ(mappings(), (std::vector<uint32_t>{1u, 2u, 3u, UINT32_MAX}));
    // The lookups must work although mapping 2 was created after UINT32_MAX and stands before it.
    EXPECT_EQ(taskpool_find(pool, UINT32_MAX), last);
    EXPECT_EQ(taskpool_find(pool, 2), wrapped);
}

TEST_F(TaskPool, CompletionCountsPartsAndFailures)
{
    struct Case {
        bool parts[3];
        bool expect_ok;
    };
    const Case cases[] = {
        {{true, true, true}, true},
        {{false, true, true}, false},
        {{true, true, false}, false},
    };
    // Two added parts and the initial one make three completions, and only the last returns true.
    // One failure anywhere spoils the result, and later successes do not repair it.
    for (const Case& c : cases) {
        task_t<Job>* task = taskpool_create(pool);
        ASSERT_NE(task, nullptr);
        task_add_part(task);
        task_add_part(task);
        EXPECT_FALSE(task_complete(task, c.parts[0]));
        EXPECT_FALSE(task_complete(task, c.parts[1]));
        EXPECT_TRUE(task_complete(task, c.parts[2]));
        EXPECT_EQ(task_ok(task), c.expect_ok);
        // Frees the task, so its result has to be read before this.
        taskpool_release(pool, task);
    }
    EXPECT_TRUE(array_is_empty(taskpool_tasks(pool)));
}

TEST_F(TaskPool, ReleaseFreesOnlyFinishedTasks)
{
    task_t<Job>* keep = taskpool_create(pool);
    task_t<Job>* task = taskpool_create(pool);
    string_set_cstr(&task_data(task)->name, "a payload that owns its text");
    // Kept apart because the task is gone when the mapping is looked up again.
    const uint32_t mapping = task_mapping(task);

    taskpool_release(pool, task);  // still pending: nothing happens
    EXPECT_EQ(array_size(taskpool_tasks(pool)), 2u);
    EXPECT_EQ(taskpool_find(pool, mapping), task);

    EXPECT_TRUE(task_complete(task, true));
    taskpool_release(pool, task);
    EXPECT_EQ(mappings(), std::vector<uint32_t>{task_mapping(keep)});

    AssertLog asserts;
    EXPECT_EQ(taskpool_find(pool, mapping), nullptr);  // a late reply finds nothing
    // An unknown mapping trips this assertion as well as giving null; 0 is refused by a check of
    // its own.
    EXPECT_EQ(asserts.count("ok"), 1);
    EXPECT_EQ(taskpool_find(pool, 0), nullptr);
    EXPECT_EQ(asserts.count("mapping != 0"), 1);
}

TEST_F(TaskPool, DiscardAndCollectEmptyThePool)
{
    for (int i = 0; i < 5; ++i) {
        task_t<Job>* task = taskpool_create(pool);
        // Leaves two parts pending, so a single discard has to settle both.
        task_add_part(task);
        string_set_cstr(&task_data(task)->name, "owned payload text");
    }
    // Collection passes over tasks still pending.
    task_discard(live()[1]);
    task_discard(live()[3]);
    taskpool_collect(pool);
    // Indexes 1 and 3 held mappings 2 and 4. Discarding does not remove a task, so the second
    // live() call still saw all five.
    EXPECT_EQ(mappings(), (std::vector<uint32_t>{1u, 3u, 5u}));

    for (task_t<Job>* task : live()) {
        task_discard(task);
        EXPECT_FALSE(task_ok(task));
    }
    taskpool_collect(pool);
    AssertLog asserts;
    taskpool_free(pool);
    EXPECT_EQ(asserts.total(), 0);
    taskpool_init(pool);  // for TearDown
}

TEST_F(TaskPool, MisuseIsReportedAndHarmless)
{
    task_t<Job>* task = taskpool_create(pool);
    AssertLog asserts;
    // The only part is completed here, which brings the count to zero.
    EXPECT_TRUE(task_complete(task, true));
    // A repeated reply: reported, and the count stays at zero instead of wrapping.
    EXPECT_FALSE(task_complete(task, true));
    EXPECT_EQ(asserts.count("obj->num_pending > 0"), 1);
    EXPECT_EQ(task->num_pending, 0u);

    // A task that is not in the pool.
    task_t<Job>* stray = task_new<Job>();
    // Made outside the pool, so the release must leave it alone and the test frees it itself.
    stray->mapping = 77;
    taskpool_release(pool, stray);
    EXPECT_EQ(asserts.count("ok"), 1);
    task_free(stray);

    // Reports the remaining task without freeing it, so the pointer stays valid for task_free
    // below. The new initialisation gives TearDown an empty pool.
    taskpool_free(pool);  // still holds a task
    EXPECT_EQ(asserts.count("array_is_empty(obj.tasks)"), 1);
    taskpool_init(pool);
    task_free(task);
}

}  // namespace
