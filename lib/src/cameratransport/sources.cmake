# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  test/testtransport.cpp
  transport.cpp
  transportcontext.cpp
  trdevice.cpp
  trengine.cpp
  trmanager.cpp
  trselection.cpp
  trthread.cpp
  usb/usbapi.cpp
  usb/usbdriver.cpp
  usb/usbtransport.cpp
)
