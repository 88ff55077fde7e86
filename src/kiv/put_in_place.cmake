# Puts a build's kiv at the place golden_kiv runs it from, with a record of
# the build it came from beside it: <place>.origin, one line holding the
# absolute path of that build directory. Run as
#   cmake -DFROM=<built kiv> -DTO=<place> -DBUILD_DIR=<build directory> -P put_in_place.cmake
# Nothing is done when FROM is not built yet, or when the place already
# holds these bytes from this build. Each file is copied beside its place,
# then renamed over it: a kiv that is running meanwhile keeps its old file,
# and a reader never sees half a file.
cmake_minimum_required(VERSION 3.25)
foreach(name FROM TO BUILD_DIR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "put_in_place.cmake: -D${name}=... is missing")
  endif()
endforeach()
if(NOT EXISTS "${FROM}")
  return()
endif()

set(record "${TO}.origin")
set(origin "${BUILD_DIR}\n")
if(EXISTS "${TO}" AND EXISTS "${record}")
  file(READ "${record}" old_origin)
  file(SHA256 "${FROM}" built)
  file(SHA256 "${TO}" placed)
  if(old_origin STREQUAL origin AND built STREQUAL placed)
    return()
  endif()
endif()

get_filename_component(dir "${TO}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(COPY_FILE "${FROM}" "${TO}.part")
file(RENAME "${TO}.part" "${TO}")
file(WRITE "${record}.part" "${origin}")
file(RENAME "${record}.part" "${record}")
message(STATUS "kiv at ${TO} is now ${FROM}")
