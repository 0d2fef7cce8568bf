"""How the program runs a script: as Python runs a file given on its command line.

The program compiles this file into itself and runs it once, when its interpreter starts; each run of
a script then calls begin(), finish() and end(). A script is the module __main__ for its run (its
functions can be pickled by reference, so multiprocessing maps them), with __file__ set, its folder
first on sys.path and a sys.executable of this interpreter's own version (the program is not a Python,
and the first python3 on PATH may be another one). Its parameters are names of the module, beside sys
and apphooks, which a script has always found there.

When the script's code has ended, by any path, finish() does what Python does at its exit: the
script's non-daemon threads are waited for and its exit functions (atexit) run. end() then puts back
everything of the interpreter and of the process that a script can change, so that nothing of one
script is seen by the next: __main__, sys.path, sys.executable, the standard streams, the hooks, the
signal handlers and the wakeup fd, the umask, the working folder, the environment, the recursion limit,
the default socket timeout, the warnings filters, the logging configuration, builtins, the modules
loaded from the script's own folder and the standard library's modules it imported, the collector's
settings and callbacks, the codecs registered, decimal's default context, memory tracing, the int-digit limit, the
asynchronous generators' hooks, the flags of a library's load, the stack size of new threads, the
fault handler, asyncio's event loop and policy, the CPUs and priority of the script thread and of the
process's first thread, and multiprocessing's start method, forkserver and resource tracker. The
threads the script leaves running stop running its code (one left in a server's serving loop leaves
it), the end waits for them to have unwound through it, and what they write after that reaches no
log; what the run opened and left open (files, sockets, pipes) is closed.

Nothing here is called from the script's code, so none of its frames is ever in a script's traceback.
The program's side of a run is given as `run`, an object with these functions (a stand-in in the
tests, which run this file with plain python3):
    stopped()            True once the run was asked to stop
    reach(idents, library_idents)
                         raises KeyboardInterrupt in those threads, at their next line, until each
                         has taken it (the second list's once they run the script's code); once a
                         run, at the stops asked for until then
    stopped_again()      True once the interrupt of a stop after those has been raised
    end_threads(idents)  those threads stop running the script's code
    unwinding(idents)    of those threads, the ones still unwinding through the script's code
    unreached(idents)    of those threads, the ones that have not come back into any code since
    close_files(threads) what the run opened and left open is closed; `threads`, those of its threads
                         that still run, may still hold it
    log(text)            a warning line in the program's log
"""
import _signal
import atexit
import builtins
import gc
import importlib.machinery
import io
import os
import sys
import threading

# ---- what a script finds ----------------------------------------------------------------------------


def own_python():
    name = 'python%d.%d' % sys.version_info[:2]
    for folder in [os.path.join(sys.base_exec_prefix, 'bin')] + os.get_exec_path():
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


EXECUTABLE = own_python()


class LogStream(io.TextIOBase):
    """A script's sys.stdout or sys.stderr: a text stream into the log that is no terminal and has no
    file descriptor (isatty() is False, fileno() raises io.UnsupportedOperation)."""

    encoding = 'utf-8'
    errors = 'strict'

    def __init__(self, write, name):
        super().__init__()
        self._write = write
        self._name = name

    @property
    def name(self):
        return self._name

    def writable(self):
        return True

    def write(self, text):
        if self.closed:
            raise ValueError('I/O operation on closed file.')
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not %s' % type(text).__name__)
        if not getattr(threading.current_thread(), '_qx_run_ended', False):  # a thread of an ended run
            self._write(text)
        return len(text)

    def flush(self):
        if self.closed:
            raise ValueError('I/O operation on closed file.')


# ---- exit functions ---------------------------------------------------------------------------------
# The interpreter lives as long as the program, so Python's own exit never comes for a script. The
# functions registered with atexit are kept here and run at the end of each run. Those of a module that
# stays loaded after the run (multiprocessing's, logging's, weakref's) are kept for the runs after it,
# since that module is not imported, and so does not register them, again.

exit_calls = []


def _register(function, *args, **kwargs):
    if not callable(function):
        raise TypeError('the first argument must be callable')
    exit_calls.append((function, args, kwargs))
    return function


def _unregister(function):
    exit_calls[:] = [call for call in exit_calls if call[0] != function]


atexit.register = _register
atexit.unregister = _unregister


# ---- fork hooks ---------------------------------------------------------------------------------------
# What is registered with os.register_at_fork stays registered as long as the interpreter lives, and with
# it the module of each function: a standard module that a run imported, and that the next run imports
# afresh, would stay in memory once for every run (logging's, random's). The functions are kept here
# instead and called from one registration of this file, in the order Python calls its own; those a run
# registered go at its end with the module that registered them (the namespace of the code that called,
# since what is registered is often no function of that module: a lock's acquire and release), as its
# exit functions do.

fork_calls = dict(before=[], after_in_child=[], after_in_parent=[])


def _register_at_fork(*, before=None, after_in_child=None, after_in_parent=None):
    given = dict(before=before, after_in_child=after_in_child, after_in_parent=after_in_parent)
    if all(function is None for function in given.values()):
        raise TypeError('At least one argument is required.')
    for name, function in given.items():
        if function is not None and not callable(function):
            raise TypeError("'%s' must be callable, not %s" % (name, type(function).__name__))
    try:
        space = sys._getframe(1).f_globals
    except ValueError:
        space = None  # called from C with no Python code under it: kept
    for name, function in given.items():
        if function is not None:
            fork_calls[name].append((function, space))


def _run_fork_calls(name):
    # As Python calls them: the last registered first before a fork, the first first after it; an
    # exception is printed and the next is called.
    calls = fork_calls[name]
    for function, _ in (list(reversed(calls)) if name == 'before' else list(calls)):
        try:
            function()
        except BaseException:
            _report('', function)


os.register_at_fork(before=lambda: _run_fork_calls('before'),
                    after_in_child=lambda: _run_fork_calls('after_in_child'),
                    after_in_parent=lambda: _run_fork_calls('after_in_parent'))
_register_at_fork.__name__ = _register_at_fork.__qualname__ = 'register_at_fork'
os.register_at_fork = _register_at_fork


def _report(what, function, stream=None):
    # As Python reports it: the traceback from the function called on, since the frame that called it
    # is this file's, not the script's.
    stream = stream or sys.stderr
    try:
        import traceback
        kind, error, frames = sys.exc_info()
        print('Exception ignored in%s: %r' % (' ' + what if what else '', function), file=stream)
        traceback.print_exception(kind, error, frames.tb_next if frames else None, file=stream)
    except BaseException:
        pass


def run_exit_functions(calls=None):
    """Runs the exit functions, the last registered first, as Python does at its end; an exception of
    one is printed and the next runs."""
    calls = list(exit_calls if calls is None else calls)
    for function, args, kwargs in reversed(calls):
        try:
            function(*args, **kwargs)
        except SystemExit:
            pass
        except BaseException:
            _report('atexit callback', function)
    reset_exit_marks()


def reset_exit_marks():
    # The modules' own marks of an interpreter at its end, which would refuse the next run's work.
    util = sys.modules.get('multiprocessing.util')
    if util is not None:
        util._exiting = False
    futures = sys.modules.get('concurrent.futures.thread')
    if futures is not None:
        futures._shutdown = False
    processes = sys.modules.get('concurrent.futures.process')
    if processes is not None:
        processes._global_shutdown = False
    weakref = sys.modules.get('weakref')
    if weakref is not None:
        weakref.finalize._shutdown = False


# ---- the processes multiprocessing starts ------------------------------------------------------------
# The "spawn" and "forkserver" methods start plain Pythons of this version (sys.executable), which
# import the script again: its `import apphooks` must work there as in a forked child, where apphooks
# raises RuntimeError when used. Their command line ("-c" and a program) gets that module first.

APPHOOKS_STAND_IN = (
    "import sys as _s, types as _t\n"
    "def _m():\n"
    "    m = _t.ModuleType('apphooks', 'What a script finds of the program in a process of its own.')\n"
    "    def make(name):\n"
    "        def call(*args, **kwargs):\n"
    "            raise RuntimeError('apphooks.%s is not available in a process multiprocessing started'"
    " % name)\n"
    "        call.__name__ = name\n"
    "        return call\n"
    "    for name in ('check_status', 'write_stdout', 'write_stderr', 'send_request', 'recv_reply',"
    " 'recv_event'):\n"
    "        setattr(m, name, make(name))\n"
    "    return m\n"
    "_s.modules.setdefault('apphooks', _m())\n"
    "del _s, _t, _m\n")


def with_apphooks(args):
    """The command line of a Python that multiprocessing starts, with the stand-in apphooks first."""
    args = list(args)
    for i in range(1, len(args) - 1):
        if args[i] == '-c':
            args[i + 1] = APPHOOKS_STAND_IN + args[i + 1]
            break
    return args


def _hook_multiprocessing():
    try:
        from multiprocessing import util
    except ImportError:
        return
    spawn = util.spawnv_passfds

    def spawnv_passfds(path, args, passfds):
        return spawn(path, with_apphooks(args), passfds)

    util.spawnv_passfds = spawnv_passfds


_hook_multiprocessing()


# ---- a run ------------------------------------------------------------------------------------------


def _threads():
    # The thread objects, not their ids: a new thread may get the id of one that ended while the
    # threading module still lists it (the thread that started the interpreter, in a process where
    # another one runs the scripts now).
    return set(threading.enumerate())


def _logging_state():
    logging = sys.modules.get('logging')
    if logging is None:
        return None
    loggers = [logging.root] + [item for item in logging.Logger.manager.loggerDict.values()
                                if isinstance(item, logging.Logger)]
    return dict(loggers={id(logger): (logger, list(logger.handlers), logger.level, logger.propagate,
                                      logger.disabled, list(logger.filters))
                         for logger in loggers},
                disable=logging.root.manager.disable, logger_class=logging.getLoggerClass(),
                record_factory=logging.getLogRecordFactory(), raise_exceptions=logging.raiseExceptions)


def _warnings_state():
    warnings = sys.modules.get('warnings')
    if warnings is None:
        return None
    return dict(filters=list(warnings.filters), showwarning=warnings.showwarning,
                formatwarning=warnings.formatwarning, defaultaction=warnings.defaultaction)


def _socket_timeout():
    socket = sys.modules.get('_socket')
    return socket.getdefaulttimeout() if socket is not None else None


def _take_main_thread():
    # The thread that runs the script is the threading module's main thread, as it is for python3:
    # its threads are not daemon ones unless asked. In a process where the thread that started the
    # interpreter has ended and another one runs the scripts, that one takes the role over.
    if isinstance(threading.current_thread(), threading._DummyThread):
        threading._main_thread = threading._MainThread()


def _settings():
    # What the interpreter and its modules keep for the whole process, which a fresh python3 starts
    # with: the collector's switch and thresholds, the int-digit limit, memory tracing.
    # Also what the process keeps that python3 would have ended with its own: the collector's
    # callbacks, the asynchronous generators' hooks, the flags of a library's load, the stack size of
    # new threads, the fault handler, the event loop policy, the script thread's CPUs and priority.
    tracemalloc = sys.modules.get('_tracemalloc')
    faulthandler = sys.modules.get('faulthandler')
    events = sys.modules.get('asyncio.events')
    return dict(gc=(gc.isenabled(), gc.get_threshold(), gc.get_debug()),
                int_digits=sys.get_int_max_str_digits(),
                tracing=bool(tracemalloc and tracemalloc.is_tracing()),
                gc_callbacks=list(gc.callbacks), asyncgen_hooks=sys.get_asyncgen_hooks(),
                dlopen_flags=sys.getdlopenflags(), stack_size=threading.stack_size(),
                fault_handler=bool(faulthandler and faulthandler.is_enabled()),
                loop_policy=getattr(events, '_event_loop_policy', None),
                scheduling=_scheduling(), codecs=_codecs())


def begin(script, parameters, write_stdout, write_stderr):
    """The script's namespace (its module __main__'s dict) and what end() puts back."""
    _take_main_thread()
    path = os.path.abspath(script)
    module = type(sys)('__main__')
    space = module.__dict__
    space.update(__file__=path, __cached__=None, __builtins__=builtins, sys=sys,
                 __loader__=importlib.machinery.SourceFileLoader('__main__', path))
    apphooks = sys.modules.get('apphooks')
    if apphooks is not None:
        space['apphooks'] = apphooks
    space.update(parameters)
    try:
        wakeup = _signal.set_wakeup_fd(-1)
        _signal.set_wakeup_fd(wakeup)
    except ValueError:  # not the interpreter's main thread: nothing a script can set there
        wakeup = None
    umask = os.umask(0o022)
    os.umask(umask)
    try:
        cwd = os.getcwd()
    except OSError:
        cwd = None
    saved = dict(main=sys.modules.get('__main__'), path_list=sys.path, path=list(sys.path),
                 modules=set(sys.modules), executable=sys.executable,
                 base_executable=getattr(sys, '_base_executable', None), wakeup=wakeup,
                 stdout=sys.stdout, stderr=sys.stderr, stdin=sys.stdin,
                 excepthook=sys.excepthook, displayhook=sys.displayhook,
                 unraisablehook=sys.unraisablehook, breakpointhook=sys.breakpointhook,
                 thread_excepthook=threading.excepthook,
                 trace=sys.gettrace(), profile=sys.getprofile(),
                 handlers={number: _signal.getsignal(number) for number in _signal.valid_signals()},
                 umask=umask, cwd=cwd, environ=dict(os.environ),
                 recursion_limit=sys.getrecursionlimit(), switch_interval=sys.getswitchinterval(),
                 socket_timeout=_socket_timeout(), warnings=_warnings_state(), logging=_logging_state(),
                 builtins=dict(builtins.__dict__), threads=_threads(), folder=os.path.dirname(path),
                 exit_calls=list(exit_calls), fork_calls={name: list(calls) for name, calls in fork_calls.items()},
                 settings=_settings())
    sys.modules['__main__'] = module
    sys.path.insert(0, saved['folder'])
    if EXECUTABLE:
        sys.executable = sys._base_executable = EXECUTABLE
    saved['stream_out'] = sys.stdout = LogStream(write_stdout, '<stdout>')
    saved['stream_err'] = sys.stderr = LogStream(write_stderr, '<stderr>')
    return space, saved


def _running(thread):
    """Whether the thread still runs. Thread.is_alive reads the lock the thread lets go of at its end,
    and a join that an interrupt cuts short (the script's own, at a stop) lets go of that lock while
    the thread runs on, which then passes for ended. threading lists a thread as active until its very
    end."""
    return getattr(threading, '_active', {}).get(thread.ident) is thread or \
        thread in getattr(threading, '_limbo', {})


def _script_threads(saved):
    me = threading.get_ident()
    return [thread for thread in threading.enumerate()
            if thread not in saved['threads'] and thread.ident != me and _running(thread)]


# How often a wait for a thread whose end cannot be waited for looks again.
THREAD_POLL = 0.005


def _join(thread):
    # Thread.join, interrupted, would take a thread that still runs for ended (it lets go of the lock
    # that the running thread holds). The wait is on that lock, in a with statement: an interrupt
    # comes either before it is taken or after it is let go. A thread whose lock a join of the
    # script's let go of already is looked at until it has ended.
    import time
    lock = getattr(thread, '_tstate_lock', None)
    if lock is not None:
        with lock:
            pass
    while _running(thread):
        time.sleep(THREAD_POLL)
    thread.join()


def _library_thread(thread):
    """Whether the stop's interrupt reaches the thread only while it runs the script's code: a daemon
    thread (the end does not wait for it; the standard library's own, asyncio's child watcher's, go
    as they go with python3's process) and an executor's worker (it runs the script's functions, and
    waits for them in the library's code otherwise). A non-daemon thread the end waits for gets it
    wherever it is, so that one stop ends the wait."""
    if thread.daemon:
        return True
    futures = sys.modules.get('concurrent.futures.thread')
    return futures is not None and getattr(thread, '_target', None) is getattr(futures, '_worker', ())


def _wait_threads(saved, run):
    """Waits for the script's non-daemon threads, as Python does before its end. A stop reaches every
    thread of the run as it reaches the script (KeyboardInterrupt at their next line); the stop after
    the one that reached them ends the wait. Returns the threads left running."""
    # The interrupt of the stop that reaches the threads may come at any line here, also after they
    # were reached: which stop it was is the program's to tell, not the place where it came.
    pending = None
    while True:
        try:
            if pending is None:
                pending = [thread for thread in _script_threads(saved) if not thread.daemon]
            while True:
                if run.stopped():
                    threads = _script_threads(saved)
                    run.reach([thread.ident for thread in threads if not _library_thread(thread)],
                              [thread.ident for thread in threads if _library_thread(thread)])
                if not pending:
                    return []
                _join(pending[0])
                pending.pop(0)
        except KeyboardInterrupt:
            if run.stopped_again():
                break
            if pending is not None:
                pending = [thread for thread in pending if _running(thread)]
    return [thread for thread in pending or () if _running(thread)]


def take_interrupt():
    """Nothing: a call in which an asynchronous interrupt left for the script thread is raised."""


def stop_reached():
    """A stop's interrupt is raised: the processes multiprocessing started for the script get SIGTERM,
    as Ctrl-C reaches a terminal's whole job (a pool's or an executor's workers would otherwise go on
    with their work, and an executor's end would wait for it)."""
    process = sys.modules.get('multiprocessing.process')
    for child in list(getattr(process, '_children', ())):
        try:
            if child.is_alive():
                child.terminate()
        except Exception:
            pass


def finish(saved, run):
    """What Python does at its end, at the end of the script's code: the non-daemon threads are
    waited for (and the threading module's own exit calls run first, which end the executors' workers),
    then the exit functions run. A stop that comes meanwhile never escapes from here."""
    # Each step catches what a stop (or a signal handler of the script's) raises in it, so that a stop
    # in the wait for a thread still lets the exit functions run.
    left = []
    try:
        for call in reversed(list(getattr(threading, '_threading_atexits', ()))):
            try:
                call()
            except BaseException:
                _report('threading exit call', call)
    except BaseException:
        pass
    try:
        left = _wait_threads(saved, run)
    except BaseException:
        left = [thread for thread in _script_threads(saved) if not thread.daemon]
    try:
        run_exit_functions()
    except BaseException:
        pass
    for thread in left:
        run.log('a thread of the script was still running at its end: %s' % thread.name)
    return left


def _module_file_folder(module):
    file = getattr(module, '__file__', None)
    if not isinstance(file, str):
        return None
    return os.path.abspath(file)


def _owner_entry(file, entries):
    """The deepest sys.path entry that holds the file."""
    best = None
    for entry in entries:
        if file.startswith(entry) and (best is None or len(entry) > len(best)):
            best = entry
    return best


def _drop_script_modules(saved):
    # A module is the script's when the deepest sys.path entry that holds its file is a folder the run
    # put there (the script's own, or one the script added): another entry below the script's folder
    # (a user's site-packages in the home folder) keeps its modules.
    def folder(entry):
        return os.path.join(os.path.abspath(entry), '')
    added = {folder(entry) for entry in sys.path if isinstance(entry, str) and entry not in saved['path']}
    added.add(folder(saved['folder']))
    kept = {folder(entry) for entry in saved['path'] if isinstance(entry, str)}
    entries = added | kept
    for name in [name for name in list(sys.modules) if name not in saved['modules']]:
        file = _module_file_folder(sys.modules.get(name))
        if file is None:
            continue
        owner = _owner_entry(file, entries)
        if owner in added and owner not in kept:
            del sys.modules[name]


def _keep_exit_calls(saved):
    # The exit functions of this run were run; those of a module that stays loaded are kept.
    before = [id(call) for call in saved['exit_calls']]
    kept = []
    for call in exit_calls:
        name = getattr(call[0], '__module__', None)
        if id(call) in before or (isinstance(name, str) and name not in ('__main__', '__mp_main__') and
                                  name in sys.modules):
            kept.append(call)
    exit_calls[:] = kept


def _put_back_logging(state):
    logging = sys.modules.get('logging')
    if logging is None:
        return
    known = state['loggers'] if state else {}
    loggers = [logging.root] + [item for item in logging.Logger.manager.loggerDict.values()
                                if isinstance(item, logging.Logger)]
    for logger in loggers:
        before = known.get(id(logger))
        if before is not None and before[0] is logger:
            _, handlers, level, propagate, disabled, filters = before
        else:
            handlers, level, propagate, disabled, filters = [], 0, True, False, []
            if logger is logging.root:
                level = logging.WARNING
        for handler in logger.handlers:
            if handler not in handlers:
                try:
                    handler.flush()
                    handler.close()
                except Exception:
                    pass
        logger.handlers[:] = handlers
        logger.level = level
        logger.propagate = propagate
        logger.disabled = disabled
        logger.filters[:] = filters
    if state:
        logging.root.manager.disable = state['disable']
        logging.setLoggerClass(state['logger_class'])
        logging.setLogRecordFactory(state['record_factory'])
        logging.raiseExceptions = state['raise_exceptions']
    else:
        logging.root.manager.disable = 0
        logging.setLoggerClass(logging.Logger)
        logging.setLogRecordFactory(logging.LogRecord)
        logging.raiseExceptions = True
    logging.root.manager._clear_cache()


def _put_back_warnings(state):
    warnings = sys.modules.get('warnings')
    if warnings is None or state is None:
        return
    warnings.filters[:] = state['filters']
    warnings.showwarning = state['showwarning']
    warnings.formatwarning = state['formatwarning']
    warnings.defaultaction = state['defaultaction']
    warnings._filters_mutated()


def _put_back_environ(environ):
    for name in [name for name in os.environ if name not in environ]:
        del os.environ[name]
    for name, value in environ.items():
        if os.environ.get(name) != value:
            os.environ[name] = value


def _put_back_builtins(saved_builtins):
    space = builtins.__dict__
    for name in [name for name in space if name not in saved_builtins]:
        del space[name]
    for name, value in saved_builtins.items():
        if space.get(name) is not value:
            space[name] = value


# The interpreter's codec search functions and what they found, which the program puts here when it
# starts this file (a stand-in's tests run without).
CODEC_REGISTRY = globals().get('CODEC_REGISTRY')


def _codecs():
    return (list(CODEC_REGISTRY[0]), dict(CODEC_REGISTRY[1])) if CODEC_REGISTRY else None


def _put_back_codecs(saved):
    # What codecs.register added goes, and the codecs found through it: a codec a run registered
    # (with its module's globals) is the run's alone.
    if saved and CODEC_REGISTRY:
        CODEC_REGISTRY[0][:] = saved[0]
        CODEC_REGISTRY[1].clear()
        CODEC_REGISTRY[1].update(saved[1])


def _scheduling():
    # The CPUs and the priority of the script thread and of the process's first thread (whose id is
    # the process's): on Linux they are each thread's own, and a script's os.nice, setpriority and
    # sched_setaffinity of its process change one of them.
    threads = {0, os.getpid()}
    return {thread: (os.sched_getaffinity(thread), os.getpriority(os.PRIO_PROCESS, thread)) for thread in threads}


def _put_back_scheduling(scheduling, run):
    for thread, (cpus, priority) in scheduling.items():
        try:
            if os.sched_getaffinity(thread) != cpus:
                os.sched_setaffinity(thread, cpus)
            if os.getpriority(os.PRIO_PROCESS, thread) != priority:
                os.setpriority(os.PRIO_PROCESS, thread, priority)
        except OSError as error:
            run.log('the priority or CPUs a script set stay for the program: %s' % error)


def _end_fault_handler(settings):
    # The fault handler writes to a descriptor by its number, from a thread of its own for a timed
    # dump: it is cancelled and disabled before the run's files are closed, so that nothing writes
    # into a number the program opens next.
    faulthandler = sys.modules.get('faulthandler')
    if faulthandler is None:
        return
    faulthandler.cancel_dump_traceback_later()
    for number in _signal.valid_signals():
        try:
            faulthandler.unregister(number)
        except (ValueError, OSError, RuntimeError):
            pass
    if not settings['fault_handler']:
        faulthandler.disable()
    elif faulthandler.is_enabled():
        faulthandler.enable(file=sys.__stderr__)


def _put_back_event_loop(policy):
    # A run's event loop and policy go with it: the next run's asyncio.get_event_loop() makes a new
    # loop, as in a new python3. A loop left open (its selector, its wakeup pipe) is closed.
    events = sys.modules.get('asyncio.events')
    if events is None:
        return
    now = events._event_loop_policy
    local = getattr(now, '_local', None)
    loop = getattr(local, '_loop', None)
    if loop is not None and not loop.is_running() and not loop.is_closed():
        try:
            loop.close()
        except Exception:
            pass
    if local is not None:
        local._loop = None
        local._set_called = False
    events._event_loop_policy = policy
    events._set_running_loop(None)


def _end_serving_loops(threads):
    # A thread left in a server's serving loop (socketserver's serve_forever, and so http.server's and
    # xmlrpc's) is asked to leave it, as the server's shutdown asks: the loop returns at its next look.
    frames = sys._current_frames()
    for thread in threads:
        frame = frames.get(thread.ident)
        while frame is not None:
            code = frame.f_code
            if code.co_name == 'serve_forever' and code.co_filename.endswith('socketserver.py'):
                server = frame.f_locals.get('self')
                if server is not None:
                    server._BaseServer__shutdown_request = True
            frame = frame.f_back


def _put_back_settings(settings):
    enabled, threshold, debug = settings['gc']
    (gc.enable if enabled else gc.disable)()
    gc.set_threshold(*threshold)
    gc.set_debug(debug)
    gc.callbacks[:] = settings['gc_callbacks']
    sys.set_asyncgen_hooks(*settings['asyncgen_hooks'])
    sys.setdlopenflags(settings['dlopen_flags'])
    threading.stack_size(settings['stack_size'])
    _put_back_event_loop(settings['loop_policy'])
    _put_back_codecs(settings['codecs'])
    sys.set_int_max_str_digits(settings['int_digits'])
    tracemalloc = sys.modules.get('_tracemalloc')
    if tracemalloc and tracemalloc.is_tracing() and not settings['tracing']:
        tracemalloc.stop()
    # The default context the script's threads start from (its own context is the run's: each run has
    # a context of its own).
    decimal = sys.modules.get('_decimal')
    if decimal is not None:
        default = decimal.DefaultContext
        default.prec, default.rounding, default.Emin, default.Emax = 28, decimal.ROUND_HALF_EVEN, -999999, 999999
        default.capitals, default.clamp = 1, 0
        default.clear_flags()
        default.clear_traps()
        for trap in (decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow):
            default.traps[trap] = True


# The processes multiprocessing keeps for the process (the forkserver, the resource tracker) end with
# the run that started them, as they would with its python3; each is asked to end by the close of its
# pipe, and waited for a little; one that has not ended yet (a process of the script still holds the
# pipe) is reaped at a later run's end.
PROCESS_END_WAIT = 1.0
unreaped = []


def _reap(pids, wait):
    import time
    deadline = time.monotonic() + wait
    left = []
    for pid in pids:
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done or time.monotonic() >= deadline:
                if not done:
                    left.append(pid)
                break
            time.sleep(0.005)
    return left


def _ask_to_end(holder, pid, fd, *others):
    """Closes the pipe whose end asks the process to end; its id, or None when it is not running."""
    process = getattr(holder, pid, None) if holder is not None else None
    if process is None:
        return None
    try:
        os.close(getattr(holder, fd))
    except (OSError, TypeError):
        pass
    for name in (pid, fd) + others:
        setattr(holder, name, None)
    return process


def _end_multiprocessing():
    server = getattr(sys.modules.get('multiprocessing.forkserver'), '_forkserver', None)
    tracker = getattr(sys.modules.get('multiprocessing.resource_tracker'), '_resource_tracker', None)
    ending = [pid for pid in (_ask_to_end(server, '_forkserver_pid', '_forkserver_alive_fd', '_forkserver_address'),
                              _ask_to_end(tracker, '_pid', '_fd')) if pid is not None]
    if server is not None:
        server._preload_modules = ['__main__']
    unreaped[:] = _reap(unreaped + ending, PROCESS_END_WAIT if ending else 0)


def _forget_processes():
    # The run's processes are no one's once it has ended, and what multiprocessing keeps to finalise
    # with their objects (their pipes, closed by number) is finalised now, as the process's end would:
    # a late finalizer would close a number that is another file's by then. The start method is the
    # next run's to set.
    util = sys.modules.get('multiprocessing.util')
    for finalizer in list(getattr(util, '_finalizer_registry', {}).values()):
        try:
            finalizer()
        except Exception:
            pass
    context = sys.modules.get('multiprocessing.context')
    if context is not None:
        context._default_context._actual_context = None
    process = sys.modules.get('multiprocessing.process')
    if process is not None:
        process._children.clear()


# The standard library's modules that a run imported are imported afresh by the next one, as by a new
# python3, but for the extension modules (which cannot be loaded twice), the Python modules that one of
# those holds on to (asyncio's, the numbers decimal registers with, ElementTree's helpers), and
# multiprocessing's and concurrent.futures' (whose state is put back above: a second copy of them would
# leave the first one's objects to finalise later, closing pipes by number).
KEPT_LIBRARY = ('asyncio', 'numbers', 'copy', 'xml.etree', 'encodings', 'ctypes', 'sqlite3', 'multiprocessing',
                'concurrent')
LIBRARY = os.path.join(os.path.dirname(os.__file__), '')


def _drop_library_modules(saved):
    def kept(name):
        return any(name == top or name.startswith(top + '.') for top in KEPT_LIBRARY)
    for name in [name for name in list(sys.modules) if name not in saved['modules'] and not kept(name)]:
        file = getattr(sys.modules.get(name), '__file__', None)
        if isinstance(file, str) and file.startswith(LIBRARY) and file.endswith('.py') and \
                os.sep + 'site-packages' + os.sep not in file and os.sep + 'dist-packages' + os.sep not in file:
            del sys.modules[name]
    # The exit calls of a module dropped here go with it (logging's shutdown, the executors' ends).
    def loaded(function):
        module = sys.modules.get(getattr(function, '__module__', None))
        space = getattr(function, '__globals__', None)
        return module is not None and (space is None or space is module.__dict__)
    atexits = getattr(threading, '_threading_atexits', None)
    if atexits is not None:
        atexits[:] = [call for call in atexits if loaded(call)]
    exit_calls[:] = [call for call in exit_calls if loaded(call[0])]
    def registered_by_loaded(space):
        if space is None:
            return True
        module = sys.modules.get(space.get('__name__'))
        return module is not None and getattr(module, '__dict__', None) is space
    for name, calls in fork_calls.items():
        before = [id(call) for call in saved['fork_calls'][name]]
        calls[:] = [call for call in calls if id(call) in before or registered_by_loaded(call[1])]


# How long a run's end waits for the threads it ended to unwind through the script's code (its finally
# clauses and with statements), before it goes on without them.
THREAD_END_WAIT = 2.0


def _runnable(thread):
    """Whether the system has the thread ready to run (or running): one the trace has not reached yet
    that is not in a long call, only waiting for a core (on a busy machine) or for the interpreter
    lock it was just handed. (Read past open's noting of the run's files.)"""
    try:
        with io.FileIO('/proc/self/task/%d/stat' % thread.native_id, 'rb') as stat:
            fields = stat.read()
    except (OSError, TypeError):
        return False
    return fields[fields.rfind(b')') + 2:][:1] == b'R'


def _wait_unwound(threads, run):
    """Waits for the threads the end's trace stopped to have left the script's code: ended, or held at
    its next line. A thread in a long call of the library (a sleep, a read that nothing answers) runs
    none of the script's code until the call returns, and then runs no more of it; one the trace has
    not reached yet that is ready to run is waited for as one that unwinds, however busy the machine
    keeps it from a core. Whatever a thread of the run writes from now on reaches no log: the next
    run's streams are not its."""
    import time
    deadline = time.monotonic() + THREAD_END_WAIT
    busy = threads
    while busy:
        time.sleep(THREAD_POLL)  # the threads waiting for the interpreter lock get it first
        unwinding = set(run.unwinding([thread.ident for thread in busy]))
        unreached = set(run.unreached([thread.ident for thread in busy]))
        busy = [thread for thread in busy if _running(thread) and
                (thread.ident in unwinding or (thread.ident in unreached and _runnable(thread)))]
        if time.monotonic() >= deadline:
            for thread in busy:
                run.log('a thread of the script still ran its code after its end: %s' % thread.name)
            break
    for thread in threads:
        thread._qx_run_ended = True


def _quietly(step, *args):
    try:
        step(*args)
        return True
    except Exception:
        return False


def end(saved, run):
    """Puts back what begin() saved and what the script changed. True when all of it was put back."""
    done = True
    left = _script_threads(saved)
    if left:
        run.end_threads([thread.ident for thread in left])
        _quietly(_end_serving_loops, left)
        _wait_unwound(left, run)
    _quietly(_drop_script_modules, saved)
    _keep_exit_calls(saved)
    reset_exit_marks()
    saved['path_list'][:] = saved['path']
    sys.path = saved['path_list']
    if saved['main'] is None:
        sys.modules.pop('__main__', None)
    else:
        sys.modules['__main__'] = saved['main']
    sys.executable = saved['executable']
    if saved['base_executable'] is not None:
        sys._base_executable = saved['base_executable']
    for stream in (saved['stream_out'], saved['stream_err']):
        stream._write = lambda text: None  # a thread left running writes nowhere
    sys.stdout, sys.stderr, sys.stdin = saved['stdout'], saved['stderr'], saved['stdin']
    sys.excepthook = saved['excepthook']
    sys.displayhook = saved['displayhook']
    sys.unraisablehook = saved['unraisablehook']
    sys.breakpointhook = saved['breakpointhook']
    threading.excepthook = saved['thread_excepthook']
    sys.settrace(saved['trace'])
    sys.setprofile(saved['profile'])
    for number, handler in saved['handlers'].items():
        if handler is not None and _signal.getsignal(number) is not handler:
            try:
                _signal.signal(number, handler)
            except (OSError, RuntimeError, TypeError, ValueError):
                pass
    if saved['wakeup'] is not None:
        done = _quietly(_signal.set_wakeup_fd, saved['wakeup']) and done
    os.umask(saved['umask'])
    if saved['cwd'] is not None:
        done = _quietly(os.chdir, saved['cwd']) and done
    done = _quietly(_put_back_environ, saved['environ']) and done
    done = _quietly(_end_fault_handler, saved['settings']) and done
    done = _quietly(sys.setrecursionlimit, saved['recursion_limit']) and done
    sys.setswitchinterval(saved['switch_interval'])
    socket = sys.modules.get('_socket')
    if socket is not None:
        socket.setdefaulttimeout(saved['socket_timeout'])
    done = _quietly(_put_back_warnings, saved['warnings']) and done
    done = _quietly(_put_back_logging, saved['logging']) and done
    _put_back_builtins(saved['builtins'])
    done = _quietly(_put_back_settings, saved['settings']) and done
    done = _quietly(_put_back_scheduling, saved['settings']['scheduling'], run) and done
    _quietly(_forget_processes)
    done = _quietly(_end_multiprocessing) and done
    _quietly(_drop_library_modules, saved)
    # What is still open of the run is closed (when there is any, after a collection has finalised what
    # the script's namespace and modules held: files flushed and closed, pipes closed by their owners).
    run.close_files(_script_threads(saved))
    return done
