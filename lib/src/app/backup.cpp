/*
 * Ties the grid's backup node to the thread that does the backup work. update can be called
 * repeatedly, because open returns at once while m_open is set.
 */
#include "app/backup.h"

#include "app/appcontext.h"
#include "app/logic.h"
#include "app/options.h"
#include "grid/grid.h"

#include "qx/core/msgnode.h"
#include "qx/core/string.h"

namespace qx {

void Backup::update()
{
    const Options* options = AppContext().options();
    if (options && options->autoBackup)
        open();
}

void Backup::open()
{
    if (m_open)
        return;
    AppContext ctx;
    msgnode_t* thread_node = ctx.logic().startBackupThread();
    if (!thread_node)
        return;
    grid_t& grid = ctx.grid();
    const string_t key = qx_STRING_LITERAL("backup");
    if (!m_node) {
        const string_t name = qx_STRING_LITERAL("BACKUP");
        m_node = grid_add_named_node(grid, &key, &name);
        if (!m_node)
            return;
    }
    grid_set_backup_node(grid, m_node);
    grid_connect_node(grid, m_node, string_cstr(&key), msgnode_id(*thread_node), nullptr, nullptr, nullptr);
    // Reached only when both the thread and the node exist; an earlier return leaves m_open false,
    // so the next update tries again.
    m_open = true;
}

void Backup::close()
{
    if (!m_open)
        return;
    if (m_node) {
        grid_disconnect_node(AppContext().grid(), m_node);
        m_node = nullptr;
    }
    m_open = false;
}

}  // namespace qx
