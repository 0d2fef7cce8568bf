# Notes which of SIGINT and SIGTERM the script thread holds blocked.
import os, re
status = open('/proc/thread-self/status').read()
blocked = int(re.search(r'^SigBlk:\s*(\w+)', status, re.M).group(1), 16)
open(os.path.join(FOLDER, 'mask.txt'), 'w').write(hex(blocked & 0x4002))
