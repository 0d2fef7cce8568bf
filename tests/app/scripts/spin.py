# The flag is written inside the try, so a stop that comes as soon as it is seen is still caught.
import apphooks, os
try:
    open(os.path.join(FOLDER, 'spinning'), 'w').close()
    while True:
        pass
except KeyboardInterrupt:
    open(os.path.join(FOLDER, 'status.txt'), 'w').write(str(apphooks.check_status()))
    raise
