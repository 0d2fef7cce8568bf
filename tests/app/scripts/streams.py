import io, os, sys
found = []
for stream in (sys.stdout, sys.stderr):
    try:
        stream.fileno()
        found.append('fileno')
    except io.UnsupportedOperation:
        found.append('no fileno')
    found += [stream.isatty(), stream.encoding, stream.errors, stream.writable()]
sys.stdout.writelines(['one\n', 'two\n'])
print('to stderr', file=sys.stderr)
open(os.path.join(FOLDER, 'streams.txt'), 'w').write(repr(found))
