import atexit, threading, time
def late():
    time.sleep(0.3)
    print('thread done')
def failing():
    raise ValueError('exit failed')
atexit.register(print, 'exit done')
atexit.register(failing)
threading.Thread(target=late).start()
