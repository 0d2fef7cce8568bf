# Sets variables and the time zone ZONE, then asks the program and waits for its reply.
import os, time, apphooks
os.putenv('QX_SCRIPT_SET', '1')
os.environ['QX_SCRIPT_SET_TOO'] = '1'
os.environ['TZ'] = ZONE
time.tzset()
apphooks.send_request('{}')
assert apphooks.recv_reply()
