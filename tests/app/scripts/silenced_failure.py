import sys
sys.excepthook = lambda *a: None
sys.stderr = open('/dev/null', 'w')
raise ValueError('first failure')
