// The controller: brings the main-thread services up in a fixed order, runs one mode (the built-in
// self-tests, the headless application or the GUI application) and takes everything down again.
// Everything here runs on the main thread.
#pragma once

#include "app/logic_update.h"
#include "grid/grid.h"
#include "qx/core/config.h"
#include "qx/core/msgnode.h"
#include "qx/core/string.h"
#include "qx/core/thread.h"
#include "qx/db/recordid.h"

#include <cstdint>
#include <string>

namespace qx {

class CLIApplication;
class GUIApplication;

// The worker threads in the order in which stop ends them.
enum LogicWorker : uint32_t {
    LOGICWORKER_File = 0,
    LOGICWORKER_Image,
    LOGICWORKER_Barcode,
    LOGICWORKER_Script,
    LOGICWORKER_Backup,
    LOGICWORKER_Camera,
    LOGICWORKER_Count
};

class Logic {
public:
    Logic();
    ~Logic();
    Logic(const Logic&) = delete;
    Logic& operator=(const Logic&) = delete;

    // start, exactly one mode, stop; the mode's exit code (1 when start failed).
    int run();
    bool start();
    int runTest();
    int runCli();
    int runGui();
    void stop();
    // No worker thread runs (after stop: every one ended within the limit).
    bool workersEnded() const;

    // One periodic update of the main thread, receiving messages for up to (wait, unit); the
    // LOGICUPDATE_ bits (app/logic_update.h).
    uint32_t update(int64_t wait, TimeUnit unit);
    void startCameraThread();
    // Starts "qx file" on first need; the node to send LoadFile to, null when it did not start.
    msgnode_t* startFileThread();
    // Starts "qx image" on first need; the node to send DecodeImage to, null when it did not start.
    msgnode_t* startImageThread();
    // Starts "qx barcode" on first need; the node to send ScanBarcode to, null when it did not start.
    msgnode_t* startBarcodeThread();
    // Starts "qx backup" on first need; the node to send Backup to, null when it did not start.
    msgnode_t* startBackupThread();
    // Starts the Python interpreter and "qx script" on first need; the node to send RunScript to, null
    // when the thread did not start.
    msgnode_t* startScriptThread();
    // The drawing windows' pulse of the last update, 0..1.
    float pulse() const { return m_pulse; }
    // (Re)compiles the filename validation from the options; an invalid pattern turns it off.
    void compileFilenameValidation();
    // Copies the clipboard's text into the session name and unique tag, as the autofill options ask.
    void autofillFromClipboard();
    // The grid saved a photo on this computer: its file name is checked against the validation.
    void onPhotoSaved(PhotoId photoId);
    // Options arrived through the grid (a SetOptions from the External API or a master node): they
    // become the options record's and are saved.
    void onGridOptions(const gridoptions_t& options);

    // Where start set a damaged database aside; empty when the database opened as it was.
    std::string m_damagedDatabase;
    bool m_firstUpdate = true;
    int64_t m_startTicks = 0;
    float m_secondsSinceStart = 0.0f;
    float m_pulse = 0.0f;
    filenamevalidation_t m_filenameValidation;
    logicseen_t m_gridSeen{};
    uint8_t m_networkStatusSeen = 0;
    int32_t m_networkPortSeen = -1;
    String m_networkAddressSeen;
    String m_networkReasonSeen;  // why the network is down, as the Network window showed it last
    // A stamp of its own until the first update copies the options' stamp.
    Version m_optionsVersionSeen;
    ratecounter_t m_updateRate;
    // "logic", attached to the main thread between start and stop.
    msgnode_t m_node;
    // The nodes the worker bodies attach on their threads; their ids are known before any thread runs.
    msgnode_t m_workerNodes[LOGICWORKER_Count];
    thread_t m_threads[LOGICWORKER_Count];
    gridlistener_t m_gridListener;

    CLIApplication* m_cli = nullptr;
    GUIApplication* m_gui = nullptr;
};

// The display name of a worker ("file thread", ...).
const char* logic_worker_name(LogicWorker worker);

// Sends every worker node its end-of-messages marker without waiting. owed[worker] keeps the node id
// of each worker whose marker was not written (its ring is full, a writer stuck on it holds the lock,
// or its node is not attached), and 0 for the others.
void logic_send_markers(const msgnode_t (&nodes)[LOGICWORKER_Count], uint32_t (&owed)[LOGICWORKER_Count]);

// Waits for the worker threads to end (up to the limit of logic_set_worker_wait_limit), joins the
// ended ones and logs every one still running. A running worker's owed marker is tried again on every
// pass: a worker whose ring drains in time still gets it and ends, one that never does is left behind.
void logic_wait_for_workers(thread_t (&threads)[LOGICWORKER_Count], uint32_t (&owed)[LOGICWORKER_Count]);

}  // namespace qx

// ---- signals --------------------------------------------------------------------------------------

// Clears the exit flag, installs the handler for SIGINT and SIGTERM and blocks both in the calling
// thread, the main one, and so in the threads it starts afterwards: the main thread takes them in
// logic_exit_requested.
void logic_install_signals();
// Gives SIGINT and SIGTERM their default handling again and unblocks them in the calling thread, so
// that a second signal ends the process. Signals pending by then are taken as the exit already asked.
void logic_restore_signals();
// True once SIGINT or SIGTERM arrived; stays true. Takes a pending one from the calling thread's
// blocked set without waiting.
bool logic_exit_requested();
// The handler: stores the flag and does nothing else.
void logic_signal_handler(int signum);

// Raises this process's soft limit of open files to its hard limit (or to the system's per-process
// maximum when the hard limit is unlimited) and logs the limit it runs with; returns that limit. The
// soft limit it raised from is remembered for the programs this one starts (child_file_limit_set).
uint64_t logic_raise_file_limit();

// How long stop waits for the workers to end before it reports the ones still running and goes on
// (10 s unless a test changes it).
void logic_set_worker_wait_limit(int64_t milliseconds);

// The first step of every orderly stop, before anything closes: while the camera thread still brings
// in photos of shots already taken (captures waiting for their photo, downloads queued or under way),
// the main thread's messages are dispatched, so the grid catalogues each photo as it is saved; requests
// that would fire a camera are refused meanwhile ("the program is stopping"). Ends at
// once when nothing is owed, else when nothing is owed any more or the limit passed: the key
// "qx.stop_download_limit_ms" (milliseconds, 15000 by default; 0 waits for nothing). Whatever is not
// done by then stays on the cameras, and the next start fetches it. Returns the photos still owed.
uint64_t logic_wait_for_downloads(const thread_t& cameraThread);
