// The backup thread's starter.
#include "app/logic.h"
#include "app/thread/backupthread.h"

namespace qx {

msgnode_t* Logic::startBackupThread()
{
    return workerthread_start(WORKERTHREAD_Backup, m_threads[LOGICWORKER_Backup], m_workerNodes[LOGICWORKER_Backup],
                              &backupthread_run);
}

}  // namespace qx
