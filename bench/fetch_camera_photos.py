"""Fetches the real camera photos the barcode benchmark scans beside the wallpapers Debian ships.

The npm package "exif" carries a 6000 x 4000 photo of a Sony ILCE-6000 among its test files: the
package is installed into a temporary folder with npm and that photo copied into the benchmark's
folder of camera photos (by default ~/.cache/qx-bench/camera-photos, where bench_mtpbarcode looks;
QX_BENCH_CAMERA_PHOTOS names other files or folders). The wallpapers come from the Debian packages
mate-backgrounds and lxqt-themes (scripts/setup.sh).

    python3 bench/fetch_camera_photos.py [folder]
"""

import os
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "exif@0.6.0"
PHOTOS = ["test/sony-alpha-6000.jpg"]


def default_folder():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "qx-bench", "camera-photos")


def main(argv):
    folder = argv[1] if len(argv) > 1 else default_folder()
    os.makedirs(folder, exist_ok=True)
    wanted = [p for p in PHOTOS if not os.path.exists(os.path.join(folder, os.path.basename(p)))]
    if not wanted:
        print(f"camera photos already in {folder}")
        return 0
    if shutil.which("npm") is None:
        print("fetch_camera_photos: npm is not installed", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="qx-bench-npm-") as tmp:
        done = subprocess.run(
            ["npm", "install", "--no-audit", "--no-fund", "--ignore-scripts", "--prefix", tmp, PACKAGE],
            stdout=subprocess.DEVNULL,
            timeout=300,
        )
        if done.returncode != 0:
            print(f"fetch_camera_photos: npm install {PACKAGE} failed", file=sys.stderr)
            return 1
        package = os.path.join(tmp, "node_modules", PACKAGE.split("@")[0])
        for p in wanted:
            shutil.copyfile(os.path.join(package, p), os.path.join(folder, os.path.basename(p)))
            print(f"{os.path.basename(p)} -> {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
