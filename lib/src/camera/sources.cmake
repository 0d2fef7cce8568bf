# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  camera.cpp
  cameracontext.cpp
  cameraoptions.cpp
  cameratext.cpp
  downloadjournal.cpp
  photo.cpp
  photofile.cpp
  photoname.cpp
  selection.cpp
)
