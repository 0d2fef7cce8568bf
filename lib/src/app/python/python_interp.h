// The embedded Python interpreter: started once per process, runs one script at a time on the script
// thread with its output in the log, and gives scripts the built-in module "apphooks", through which
// they send External API requests as JSON text and receive the replies and the application's events.
//
// The interpreter state is process-wide and guarded by one mutex; a PythonInterp is only a handle to
// it. The global interpreter lock is held by the script thread while a script runs and released
// between runs; nothing but the script thread ever waits for it.
#pragma once

#include "qx/core/msgnode.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

#include <cstdint>

namespace qx {

class PythonInterp {
public:
    // Starts the interpreter when `open_interp` is set and it is not started yet.
    explicit PythonInterp(bool open_interp);
    virtual ~PythonInterp() = default;

    // One-time start on the calling thread, which must be the script thread: Python runs its signal
    // handlers, and with them a stop's interrupt, on the thread that started it. Later calls do
    // nothing. False when Python could not be
    // initialised (then every run fails).
    bool open();
    bool isOpen() const;
    // Runs one script file on the calling thread. argv follows the script path in sys.argv; locals
    // holds names and values alternating. True when the script ran to its end without an exception.
    // `ended_by_stop`, when given, tells whether a failed run ended by a stop asked during it: the
    // script let its interrupt (or a sys.exit it made of it) end it, rather than some other error.
    bool run(const char* script, const stringarray_t& argv, const stringarray_t& locals, String& result,
             bool* ended_by_stop = nullptr);
    // Any thread, and it never waits: raises one KeyboardInterrupt in the running script per call,
    // wherever the script waits (a second call interrupts a script that caught the first), and ends
    // the programs it is waiting for.
    void stop();
    bool isStopped() const;
    void clearStop();
    // The program's stop has begun (or a new start has made it run again): from then on check_status
    // is False and recv_reply answers None, whatever the script thread's messages still hold.
    void setProgramStopping(bool stopping);
    // Any thread, and it never waits: an exit signal the program took for itself (its SIGTERM) reaches
    // the running script's own Python handler for it, as it would reach a python3 process; nothing
    // when the script set none.
    void passSignal(int number);
    // The endpoint that send_request sends to (the External API handler's node).
    void setApiNode(uint32_t id);
    // The text between the script's first pair of triple double quotes.
    bool scriptDocs(const char* script, String& docs);
    // Ends the interpreter; nothing in the application calls it.
    void close();
};

}  // namespace qx

// The line buffering behind apphooks.write_stdout (LOGLEVEL_Info) and write_stderr (any other
// level): complete lines go to the log (category Script), the rest waits for the next write. Returns
// the text's length.
uint64_t python_write_log(uint32_t level, const char* text, uint64_t length);
// The "interp" node's handler: keeps the replies and events for the running script.
bool python_msgnode_handler(msgnode_t* node, const msg_t* msg, void* userctx);
