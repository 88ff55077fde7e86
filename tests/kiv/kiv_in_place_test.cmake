# Building the kiv target alone, in a build of its own, leaves that build's
# kiv at the place golden_kiv runs it from, with the record naming the build:
# after the first build, over another build's kiv while nothing relinks,
# where there was none, and at a relink. Run as
#   cmake -DSOURCE_DIR=<project> -DSCRATCH=<new directory> -DGENERATOR=<generator> \
#         -DCXX=<compiler> -P kiv_in_place_test.cmake
# The build and its place are under SCRATCH, never the project's own
# target/debug, which golden tests running meanwhile read.
cmake_minimum_required(VERSION 3.25)
set(build "${SCRATCH}/build")
set(place "${SCRATCH}/target/kiv")
set(built "${build}/src/kiv/kiv")
file(REMOVE_RECURSE "${SCRATCH}")

execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_BUILD_TYPE=Debug "-DKIV_OUTPUT_DIR=${SCRATCH}/target"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

# Builds the kiv target alone; `relinked` says whether kiv was linked.
function(build_kiv relinked)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target kiv
    OUTPUT_VARIABLE out ERROR_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
  # Ninja names the binary from the build's top, Make from its directory.
  if(out MATCHES "Linking CXX executable (src/kiv/)?kiv\n")
    set(${relinked} TRUE PARENT_SCOPE)
  else()
    set(${relinked} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fails unless the place holds the built kiv and its record names the build.
function(expect_in_place when)
  if(NOT EXISTS "${place}")
    message(FATAL_ERROR "${when}: no kiv at ${place}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${built}" "${place}" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${when}: ${place} is not ${built}")
  endif()
  file(READ "${place}.origin" origin)
  if(NOT origin STREQUAL "${build}\n")
    message(FATAL_ERROR "${when}: ${place}.origin says '${origin}', not '${build}'")
  endif()
endfunction()

# What another build leaves there.
function(plant_other_build)
  file(WRITE "${place}" "another build's kiv\n")
  file(WRITE "${place}.origin" "${SCRATCH}/elsewhere\n")
endfunction()

build_kiv(relinked)
expect_in_place("after the first build")

plant_other_build()
build_kiv(relinked)
if(relinked)
  message(FATAL_ERROR "kiv relinked with nothing changed: the case of an up-to-date kiv was not tried")
endif()
expect_in_place("over another build's kiv, nothing relinked")

file(REMOVE "${place}" "${place}.origin")
build_kiv(relinked)
expect_in_place("where there was no kiv")

# Without its binary, kiv relinks: the link itself must put the new one there.
plant_other_build()
file(REMOVE "${built}")
build_kiv(relinked)
if(NOT relinked)
  message(FATAL_ERROR "kiv did not relink after its binary was removed")
endif()
expect_in_place("at a relink")
file(REMOVE_RECURSE "${SCRATCH}")
