assert 'x' not in dir() and 'uses_import' not in dir()
