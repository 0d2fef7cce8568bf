# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  barcode/barcodescanner.cpp
  cachedimage.cpp
  cpublitter/cpublitter.cpp
  cr3/cr3decoder.cpp
  exif/exif.cpp
  exif/pngtext.cpp
  exif/xmpedit.cpp
  exif/xmppacket.cpp
  image.cpp
  imagecontext.cpp
  imageresource.cpp
  jpeg/jpegbands.cpp
  jpeg/jpegcodec.cpp
  opencv/ocvbackend.cpp
  rawdecoder.cpp
  scaledlevels.cpp
)
