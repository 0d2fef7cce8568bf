# Compiler set-up shared by every target: ccache, warnings, sanitizers.

find_program(QX_CCACHE ccache)
if(QX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QX_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QX_CCACHE}")
endif()

add_compile_options(-Wall -Wextra)

# The test command links a few hundred programs in each of its three builds: with the system's default
# linker that is a good part of a build on a small machine, and lld links them about five times faster.
find_program(QX_LLD ld.lld)
if(QX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # RapidJSON 1.1 adds to its stack's null pointer before the first allocation; only that check is
    # silenced, and only in RapidJSON's own headers.
    add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/ubsan_ignore.txt)
  endif()
elseif(QX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# "lines" keeps only the debug information backtraces and sanitizer reports need (functions, files and
# lines). Every test program carries the libraries' debug information, so the test command's three
# builds side by side would otherwise take tens of gigabytes, and much of their time goes to linking it.
# A build for a debugger keeps the default.
set(QX_DEBUG_INFO "full" CACHE STRING "Debug information: full, or lines (functions, files and lines only)")
if(QX_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(NOT QX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QX_DEBUG_INFO must be 'full' or 'lines'")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
