// The file thread's starter.
#include "app/logic.h"
#include "app/thread/workerthread.h"

namespace qx {

msgnode_t* Logic::startFileThread()
{
    return workerthread_start(WORKERTHREAD_File, m_threads[LOGICWORKER_File], m_workerNodes[LOGICWORKER_File],
                              &filethread_run);
}

}  // namespace qx
