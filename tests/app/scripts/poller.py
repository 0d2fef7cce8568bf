import logging, threading, time
def poll():
    while True:
        logging.getLogger('turntable').debug('position %d', 1)
threading.Thread(target=poll, daemon=True).start()
time.sleep(0.005)
