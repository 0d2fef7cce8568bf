import logging, os, random, sys, weakref
logging.getLogger('turntable').warning('at %d', 1)
sys.qx_refs = {n: weakref.ref(sys.modules[n]) for n in ('logging', 'random')}
os.register_at_fork(after_in_child=lambda: open(os.path.join(FOLDER, 'old_hook'), 'w').close())
