# Helpers that let each module add files without editing shared lists.

# qx_list_sources(<var> <dir>...): the sources each folder lists in its sources.cmake, as absolute paths.
# Listing them (rather than globbing) makes a build fail on a deleted file; tools/check_sources.py, run as
# a test, fails on a source that no list names.
function(qx_list_sources var)
  set(files)
  foreach(dir IN LISTS ARGN)
    set(QX_FOLDER_SOURCES)
    include("${dir}/sources.cmake")
    list(TRANSFORM QX_FOLDER_SOURCES PREPEND "${dir}/")
    list(APPEND files ${QX_FOLDER_SOURCES})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/sources.cmake")
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# The headers nearly every test program includes, compiled once per test folder and shared by its
# programs (a folder may add its own with PCH): parsing GoogleTest and the standard library again for
# each of some hundred programs was a good part of the test build.
set(QX_TEST_PCH <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)

# qx_add_tests(<dir> LIBS <libs...> [DISPLAY <test names...>] [SERIAL <test names...>] [PCH <headers...>]):
# every test_*.cpp in <dir> becomes one GoogleTest program, registered with CTest and labelled with the
# folder's name.
# Files in <dir>/support/ are compiled once per folder and linked into each program of that folder.
# The programs named under DISPLAY (for example test_mainwindow) need a real X display: they carry the
# label "display", run on the xcb platform, each on a virtual X server of its own (scripts/own_display.sh).
# The programs named under SERIAL run alone: their tests move the keyboard between windows, which the
# other programs on the shared display would take from them at any moment.
# The folder's first program precompiles QX_TEST_PCH and the headers under PCH; the others reuse it.
function(qx_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;DISPLAY;SERIAL;PCH" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/test_*.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  get_filename_component(group "${dir}" NAME)
  set(defs QX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QX_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(libs ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  # Test programs are compiled lighter than the code they test: line tables without variable
  # locations (enough for sanitizer and crash stacks) and, in the optimised build, -O1. Their
  # GoogleTest bodies made the debug information and optimiser most of CI's compile time.
  set(opts -g1 $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(support)
    add_library(${group}_support OBJECT ${support})
    target_include_directories(${group}_support PRIVATE "${dir}")
    target_link_libraries(${group}_support PUBLIC ${libs})
    target_compile_definitions(${group}_support PRIVATE ${defs})
    target_compile_options(${group}_support PRIVATE ${opts})
  endif()
  set(pch_holder "")
  foreach(src IN LISTS tests)
    get_filename_component(name "${src}" NAME_WE)
    set(target "${group}_${name}")
    add_executable(${target} ${src})
    # The support objects (a file or two per folder) get none: a header compiled for them alone would
    # cost as much as it saves.
    if(pch_holder)
      target_precompile_headers(${target} REUSE_FROM ${pch_holder})
    else()
      target_precompile_headers(${target} PRIVATE ${QX_TEST_PCH} ${ARG_PCH})
      set(pch_holder ${target})
    endif()
    if(support)
      target_link_libraries(${target} PRIVATE ${group}_support)
    endif()
    target_include_directories(${target} PRIVATE "${dir}")
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE ${defs})
    target_compile_options(${target} PRIVATE ${opts})
    # gtest_discover_tests passes PROPERTIES as one flat list, so every value here is a single word.
    set(label "${group}")
    set(env "QX_TEST_GROUP=${group}")
    if(name IN_LIST ARG_DISPLAY)
      set(label display)
      set(env "QT_QPA_PLATFORM=xcb")
      # Each on an X server of its own (listing its tests included): a window covered by another
      # program's draws nothing, so the tests beside it must not lay their windows over it.
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/own_display.sh")
    endif()
    set(serial FALSE)
    if(name IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${label}" TIMEOUT 300 ENVIRONMENT "${env}" RUN_SERIAL ${serial})
  endforeach()
endfunction()

# qx_publish_headers(<target> [PRIVATE] <folder>...): the headers of a library that live beside its
# sources, made its public interface. Each lib/src/<folder> is linked into a folder of the build tree that
# the target exports, so its users reach "<folder>/..." and nothing else below lib/src. With PRIVATE the
# folders are the library's own view of lib/src, so that it cannot reach another module's internals.
function(qx_publish_headers target)
  set(scope PUBLIC)
  set(kind published)
  set(folders ${ARGN})
  if(folders AND "${ARGV1}" STREQUAL "PRIVATE")
    set(scope PRIVATE)
    set(kind private)
    list(REMOVE_AT folders 0)
  endif()
  set(dir ${PROJECT_BINARY_DIR}/${kind}/${target})
  file(MAKE_DIRECTORY ${dir})
  foreach(folder IN LISTS folders)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/lib/src/${folder} ${dir}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# qx_add_translations(<target> <output folder> <ts files...>): builds each .ts file into
# <output folder>/<stem>.qm with lrelease, as part of <target> (created, built with ALL).
function(qx_add_translations target outdir)
  set(outputs)
  foreach(ts IN LISTS ARGN)
    get_filename_component(stem ${ts} NAME_WE)
    set(qm ${outdir}/${stem}.qm)
    add_custom_command(OUTPUT ${qm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      COMMAND Qt6::lrelease -silent ${ts} -qm ${qm}
      DEPENDS ${ts} VERBATIM)
    list(APPEND outputs ${qm})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# qx_add_fonts(<target> <dir>): the two faces the drawing windows write with, copied from the system's
# DejaVu package into <dir> (beside the executables there), built by <target>.
function(qx_add_fonts target dir)
  set(outputs)
  foreach(face DejaVuSans.ttf DejaVuSansMono.ttf)
    add_custom_command(OUTPUT ${dir}/${face}
      COMMAND ${CMAKE_COMMAND} -E copy ${QX_DEJAVU_DIR}/${face} ${dir}/${face}
      DEPENDS ${QX_DEJAVU_DIR}/${face} VERBATIM)
    list(APPEND outputs ${dir}/${face})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
