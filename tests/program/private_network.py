"""Runs the program with GRID networking on inside a network namespace of its own.

unshare makes the namespace and then becomes the program (same process id), so the namespace, with
only its own loopback device, goes when the program ends: nothing the program sends leaves it."""
import subprocess

UNSHARE = ["unshare", "--map-root-user", "--net"]


def isolated(test, argv):
    """argv run in a private network namespace, or the test skipped when none can be made here."""
    if subprocess.run(UNSHARE + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        test.skipTest("no network namespace of its own for the program (unshare --net failed)")
    return UNSHARE + list(argv)
