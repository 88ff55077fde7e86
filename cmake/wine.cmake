# Runs the cross-built Windows programs under Wine: in a private prefix inside
# the build directory, so nothing touches the user's own ~/.wine, with Wine's
# diagnostics silenced and its Mono and Gecko installers (which ask for a
# download the tests never need) turned off.
find_program(KIV_WINE wine REQUIRED)
find_program(KIV_WINESERVER wineserver REQUIRED)
find_program(KIV_WINEBOOT wineboot REQUIRED)

set(KIV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(kiv_wine_env WINEPREFIX=${KIV_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${kiv_wine_env} ${KIV_WINE})
endif()

# Wine maps drive Z: to the Unix root: /work/main is Z:/work/main to a
# Windows program.
set(KIV_RUN_PATH_PREFIX "Z:" CACHE STRING "Prefix that turns a build path into one the built programs understand")

# Setting up a prefix takes seconds; it is done once, when building, so the
# test run (whose first step lists each program's tests) starts on a ready one.
# wineserver -w waits until the registry is written out.
add_custom_command(
  OUTPUT "${KIV_WINEPREFIX}/system.reg"
  COMMAND env ${kiv_wine_env} ${KIV_WINEBOOT} --init
  COMMAND env ${kiv_wine_env} ${KIV_WINESERVER} -w
  COMMENT "Setting up the Wine prefix"
  VERBATIM)
add_custom_target(kiv_wineprefix ALL DEPENDS "${KIV_WINEPREFIX}/system.reg")

# Every test needs a Wine server; one kept alive for the whole run (-p) saves
# each of the hundreds of program starts from starting its own. The clean-up
# stops it, so nothing is left running once ctest is done.
# wineboot then starts Wine's own background programs (services.exe and the
# like) under that server. Both run on after this test; their output goes
# nowhere, or ctest would wait for the end of the pipe they inherited, and
# so would the first test if they were left for it to start.
set(kiv_wine_start [=[
server=$1 boot=$2
shift 2
env "$@" "$server" -p </dev/null >/dev/null 2>&1 && exec env "$@" "$boot" </dev/null >/dev/null 2>&1
]=])
add_test(NAME wine.start COMMAND sh -c ${kiv_wine_start} sh ${KIV_WINESERVER} ${KIV_WINEBOOT} ${kiv_wine_env})
add_test(NAME wine.stop COMMAND env ${kiv_wine_env} ${KIV_WINESERVER} -k)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine LABELS wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine)
set(KIV_TEST_PROPERTIES FIXTURES_REQUIRED wine)
