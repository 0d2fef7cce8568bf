// The script thread's starter.
#include "app/api.h"
#include "app/appcontext.h"
#include "app/logic.h"
#include "app/python/python_interp.h"
#include "app/thread/pythonthread.h"

namespace qx {

msgnode_t* Logic::startScriptThread()
{
    // The interpreter starts on this (the main) thread, once, before the script thread exists.
    if (!thread_is_running(m_threads[LOGICWORKER_Script]))
        PythonInterp interp(true);
    return workerthread_start(WORKERTHREAD_Script, m_threads[LOGICWORKER_Script], m_workerNodes[LOGICWORKER_Script],
                              &pythonthread_run, AppContext().api().nodeId());
}

}  // namespace qx
