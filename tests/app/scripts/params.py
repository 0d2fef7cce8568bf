import sys
assert isinstance(x, str) and x == '1', repr(x)
assert sys.argv[1:] == ['p', 'q r'], sys.argv
assert sys.argv[0].endswith('params.py')
import json
def uses_import():
    return json.dumps(x)
assert uses_import() == '"1"'
