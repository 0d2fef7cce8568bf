# Waits for programs in asyncio; once stopped, starts one more that it leaves to the child watcher,
# whose thread is still waiting for it while a worker of the script cleans up.
import asyncio
import threading
import time


def cleanup():
    try:
        while True:
            time.sleep(0.1)
    except KeyboardInterrupt:
        time.sleep(1.0)
        print('%s worker cleaned up' % TAG)


async def main():
    try:
        while True:
            proc = await asyncio.create_subprocess_exec('sleep', '0.2')
            await proc.wait()
            print('%s waited' % TAG)
    finally:
        await asyncio.create_subprocess_exec('sleep', '0.3')


threading.Thread(target=cleanup, name='worker').start()
print('%s started' % TAG)
asyncio.run(main())
