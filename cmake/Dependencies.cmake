# Every external library comes from Debian's packages (scripts/setup.sh installs them).

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Header-only JSON reader/writer used by the core and by the control tool.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)

# FarmHash: the one hash of the core.
find_library(FARMHASH_LIBRARY farmhash REQUIRED)
find_path(FARMHASH_INCLUDE_DIR farmhash.h REQUIRED)

pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)

# Image decoding and encoding: libjpeg-turbo, OpenCV's codecs and resizing, LibRaw (the thread-safe
# build: every thread keeps its own handle), exempi for photo metadata (XMP reconciled from EXIF), ZXing-cpp
# for barcodes.
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)  # the CRC of a PNG chunk a metadata write puts in
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(EXEMPI REQUIRED IMPORTED_TARGET exempi-2.0)
# libexif: the EXIF 2.3 sensitivity tags exempi does not reconcile, and the EXIF blocks of the sample
# photos drawn at build time (exempi reads metadata, it does not build EXIF).
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
# expat: metadata writes edit a photo's XMP packet in its text, so that nothing else in it changes.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(ZXING REQUIRED IMPORTED_TARGET zxing)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# The embedded script interpreter.
pkg_check_modules(PYTHON3EMBED REQUIRED IMPORTED_TARGET python3-embed)

if(NOT QX_CORE_ONLY)
  find_package(SQLite3 REQUIRED)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Multimedia DBus LinguistTools OpenGL OpenGLWidgets)
  # The drawing windows' faces (fonts-dejavu-core), copied beside the programs.
  find_path(QX_DEJAVU_DIR DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu REQUIRED)
  # The updater and the notices: transfers with libcurl, package signatures with libcrypto.
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  # On X11 the drawing windows ask the X server whether their window is covered (Qt does not say).
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
endif()

if(QX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(NOT QX_CORE_ONLY)
    find_package(Qt6 REQUIRED COMPONENTS Test)  # QAbstractItemModelTester for the table models
  endif()
endif()
if(QX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
