raise KeyError('second failure')
