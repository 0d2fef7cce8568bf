print('a')
print('b')
print('c', end='')
print('d')
import sys
sys.stderr.write('e\nf')
