"""Writing or checking the committed outputs of the table generators (tools/gen_*.py)."""

import os


def write_outputs(root, outputs, check_only):
    """outputs: {path: text}. Writes the files whose text changed, or with check_only only names them.
    Returns the exit status: 1 when checking found an out-of-date file, else 0."""
    stale = []
    for path, text in outputs.items():
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old == text:
            continue
        stale.append(os.path.relpath(path, root))
        if not check_only:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if check_only and stale:
        print("out of date: " + ", ".join(stale))
        return 1
    for path in stale:
        print("wrote " + path)
    return 0
