# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  mtp_cameraproperty.cpp
  mtp_device.cpp
  mtp_device_card.cpp
  mtp_device_download.cpp
  mtp_device_event.cpp
  mtp_device_property.cpp
  mtp_device_setup.cpp
  mtp_device_task.cpp
  mtp_device_transaction.cpp
  mtp_object.cpp
  mtp_object_download.cpp
  mtp_photosaver.cpp
)
