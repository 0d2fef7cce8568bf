import os
sys.qx_left.put_nowait(2)
del sys.qx_left
open(os.path.join(FOLDER, 'next.txt'), 'w').write('put')
