// The barcode thread's starter.
#include "app/logic.h"
#include "app/thread/barcodethread.h"

namespace qx {

// Runs barcodethread_run on the barcode worker's own thread and node slots, handing back
// workerthread_start's result unchecked.
msgnode_t* Logic::startBarcodeThread()
{
    return workerthread_start(WORKERTHREAD_Barcode, m_threads[LOGICWORKER_Barcode],
                              m_workerNodes[LOGICWORKER_Barcode], &barcodethread_run);
}

}  // namespace qx
