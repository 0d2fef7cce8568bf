# Threads that hold a listening socket, file locks and a pipe open as the run ends.
import fcntl, os, socket, threading, time
port_file = os.path.join(FOLDER, 'port.txt')
port = int(open(port_file).read()) if os.path.exists(port_file) else 0
server = socket.socket()
server.bind(('127.0.0.1', port))
server.listen()
open(port_file, 'w').write(str(server.getsockname()[1]))
locked = open(os.path.join(FOLDER, 'file.lock'), 'w')
fcntl.flock(locked, fcntl.LOCK_EX | fcntl.LOCK_NB)
raw = os.open(os.path.join(FOLDER, 'raw.lock'), os.O_RDWR | os.O_CREAT)
fcntl.flock(raw, fcntl.LOCK_EX | fcntl.LOCK_NB)
r, w = os.pipe()
def serve():
    while True:
        server.accept()[0].close()
def hold():
    while True:
        time.sleep(0.01)
def read():
    os.read(r, 1)
    while True:
        time.sleep(0.01)
for target in (serve, hold, read):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.05)
