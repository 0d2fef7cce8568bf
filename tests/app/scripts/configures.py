import io, logging
logging.basicConfig(level=logging.DEBUG, stream=io.StringIO())
logging.getLogger('turntable').info('configured')
