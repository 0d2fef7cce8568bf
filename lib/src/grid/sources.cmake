# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  grid.cpp
  grid_backup.cpp
  grid_camera.cpp
  grid_command.cpp
  grid_liveview.cpp
  grid_photo.cpp
  grid_transfer.cpp
  gridactions.cpp
  gridhandlers.cpp
  gridmsg.cpp
  gridnode.cpp
  gridselection.cpp
  gridtasks.cpp
)
