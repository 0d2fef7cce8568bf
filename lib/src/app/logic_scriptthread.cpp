// The script thread's starter.
#include "app/api.h"
#include "app/appcontext.h"
#include "app/logic.h"
#include "app/thread/pythonthread.h"

namespace qx {

msgnode_t* Logic::startScriptThread()
{
    // The interpreter starts on the script thread itself (pythonthread_run): Python runs its signal
    // handlers on the thread that started it, and a stop's signal must reach the script there.
    return workerthread_start(WORKERTHREAD_Script, m_threads[LOGICWORKER_Script], m_workerNodes[LOGICWORKER_Script],
                              &pythonthread_run, AppContext().api().nodeId());
}

}  // namespace qx
