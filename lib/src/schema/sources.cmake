# The sources of this folder, listed so that the build notices a file added or removed
# (tools/check_sources.py, run as a test, fails when a source is not listed here).
set(QX_FOLDER_SOURCES
  db.cpp
  schema_barcode.cpp
  schema_camera.cpp
  schema_camera_extra.cpp
  schema_columns.cpp
  schema_node.cpp
  schema_photo.cpp
  schema_queries.cpp
  schema_queries_camera.cpp
  schema_queries_extra.cpp
)
