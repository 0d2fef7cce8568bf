// The image thread's starter.
#include "app/logic.h"
#include "app/thread/imagethread.h"

namespace qx {

msgnode_t* Logic::startImageThread()
{
    return workerthread_start(WORKERTHREAD_Image, m_threads[LOGICWORKER_Image], m_workerNodes[LOGICWORKER_Image],
                              &imagethread_run);
}

}  // namespace qx
