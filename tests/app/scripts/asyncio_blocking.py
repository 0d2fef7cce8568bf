# A coroutine that never awaits: it sees the stop only as its task's cancelling.
import asyncio, os, time
async def main():
    open(os.path.join(FOLDER, 'waiting'), 'w').close()
    while True:
        time.sleep(0.01)
        if asyncio.current_task().cancelling():
            open(os.path.join(FOLDER, 'cancelled'), 'w').close()
try:
    asyncio.run(main())
except KeyboardInterrupt:
    open(os.path.join(FOLDER, 'handled.txt'), 'w').write('interrupted')
    raise
