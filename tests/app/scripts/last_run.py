print('last run')
