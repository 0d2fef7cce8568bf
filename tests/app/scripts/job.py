import asyncio, logging, os, signal, sys
logging.getLogger('asyncio').disabled = True
if sys.argv[2] == 'program':
    signal.signal(signal.SIGINT, signal.SIG_DFL)
class Polled(asyncio.AbstractChildWatcher):
    def __init__(self):
        self.children = {}
    def add_child_handler(self, pid, callback, *args):
        if not self.children:
            asyncio.get_running_loop().call_soon(self.poll)
        self.children[pid] = callback, args
    def poll(self):
        for pid, (callback, args) in list(self.children.items()):
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
                code = os.waitstatus_to_exitcode(status)
            except ChildProcessError:
                done, code = pid, 255
            if done:
                del self.children[pid]
                callback(pid, code, *args)
        if self.children:
            asyncio.get_running_loop().call_later(0.005, self.poll)
    def remove_child_handler(self, pid):
        return self.children.pop(pid, None) is not None
    def attach_loop(self, loop): pass
    def close(self): pass
    def is_active(self): return True
    def __enter__(self): return self
    def __exit__(self, *exc): pass
asyncio.set_child_watcher(Polled())
async def one():
    program = await asyncio.create_subprocess_exec('/bin/true')
    await program.wait()
async def main():
    try:
        while True:
            round = asyncio.gather(*[one() for _ in range(30)])
            open(sys.argv[1], 'w').close()
            await round
    except asyncio.CancelledError:
        open(sys.argv[3], 'w').close()
        raise
asyncio.run(main())
