/* Python runs its signal handlers, and the pending calls a stop leaves, only on the thread it holds
 * for its main one: the one that started it. The program's script thread starts it and runs every
 * script; a process where that thread has ended and another one runs the scripts (the tests start
 * one per case) hands that role on to the new thread, so that a stop still breaks its blocking calls.
 * The runtime's record of that thread is only reachable through the interpreter's own headers, which
 * are C. */
#define Py_BUILD_CORE
#include <Python.h>
#include <internal/pycore_runtime.h>

void python_take_signal_thread(void)
{
    _PyRuntime.main_thread = PyThread_get_thread_ident();
}
