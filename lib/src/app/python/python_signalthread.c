/* Python runs its signal handlers, and the pending calls a stop leaves, only on the thread it holds
 * for its main one: the one that started it. The program's script thread starts it and runs every
 * script; a process where that thread has ended and another one runs the scripts (the tests start
 * one per case) hands that role on to the new thread, so that a stop still breaks its blocking calls.
 * The runtime's record of that thread is only reachable through the interpreter's own headers, which
 * are C; so is the codec registry, whose search functions a run's codecs.register adds to. */
#define Py_BUILD_CORE
#include <Python.h>
#include <internal/pycore_runtime.h>

void python_take_signal_thread(void)
{
    _PyRuntime.main_thread = PyThread_get_thread_ident();
}

/* The interpreter's codec search functions (a list) and the codecs found through them (a dict),
 * borrowed; either is null before the registry was first used. */
void python_codec_registry(PyObject** search_path, PyObject** search_cache)
{
    PyInterpreterState* interp = PyInterpreterState_Get();
    *search_path = interp->codec_search_path;
    *search_cache = interp->codec_search_cache;
}
