# Runs the cross-built Windows programs under Wine: in a private prefix inside
# the build directory, so nothing touches the user's own ~/.wine, with Wine's
# diagnostics silenced and its Mono and Gecko installers (which ask for a
# download the tests never need) turned off.
find_program(KIV_WINE wine REQUIRED)
find_program(KIV_WINESERVER wineserver REQUIRED)
find_program(KIV_WINEBOOT wineboot REQUIRED)
find_program(KIV_SETARCH setarch REQUIRED)

set(KIV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(kiv_wine_env WINEPREFIX=${KIV_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
# Every Wine process runs without address-space randomization (setarch -R;
# the processes Wine starts inherit it). Debian's Wine has no preloader to
# reserve Windows' fixed addresses first, and current kernels put wine64's brk
# heap anywhere within 1 GiB above the loader at 0x7d000000. In one start in
# a few thousand the heap covers 0x7ffe0000, where Wine must then map the
# shared user data; the new process dies ("failed to map the shared user
# data") and its parent's CreateProcessW fails with "Internal error.". A test
# run starts about two thousand Wine processes (each child brings a console
# host). Unrandomized, the heap starts right after the loader, 48 MiB below.
set(kiv_wine_launch env ${kiv_wine_env} ${KIV_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${kiv_wine_launch} ${KIV_WINE})
endif()

# Wine maps drive Z: to the Unix root: /work/main is Z:/work/main to a
# Windows program.
set(KIV_RUN_PATH_PREFIX "Z:" CACHE STRING "Prefix that turns a build path into one the built programs understand")

# Setting up a prefix takes seconds; it is done once, when building, so the
# test run (whose first step lists each program's tests) starts on a ready one.
# wineserver -w waits until the registry is written out.
add_custom_command(
  OUTPUT "${KIV_WINEPREFIX}/system.reg"
  COMMAND ${kiv_wine_launch} ${KIV_WINEBOOT} --init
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
"$@" "$server" -p </dev/null >/dev/null 2>&1 && exec "$@" "$boot" </dev/null >/dev/null 2>&1
]=])
add_test(NAME wine.start COMMAND sh -c ${kiv_wine_start} sh ${KIV_WINESERVER} ${KIV_WINEBOOT} ${kiv_wine_launch})
add_test(NAME wine.stop COMMAND env ${kiv_wine_env} ${KIV_WINESERVER} -k)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine LABELS wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine)
# The tests are listed (--gtest_list_tests) when ctest starts, before
# wine.start: each listing may have to start a Wine server of its own, which
# on a loaded machine took longer than the default 5 s and failed the run.
set(KIV_DISCOVERY_TIMEOUT 120)

# No Windows bash is installed under Wine: tests/bash_standin builds bash.exe,
# a stand-in that runs the golden scenarios' delivery pipelines, into this
# directory, and every test finds it first on PATH (Wine puts WINEPATH in
# front of the Windows PATH).
set(KIV_BASH_STANDIN_DIR "${CMAKE_BINARY_DIR}/bash_standin")
# Every test also gets 300 s in place of its own time limit (60 s for a
# scenario, 120 s for the others), which was set for a native run: a start
# under Wine costs many times a native one, and with two Wine runs and a
# build at once on 2 cores two of the tool's tests took over 120 s. The
# limits are there to catch hangs; a hung test still fails, later. Coming
# last, this TIMEOUT is the one that holds.
set(KIV_TEST_PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "WINEPATH=${KIV_RUN_PATH_PREFIX}${KIV_BASH_STANDIN_DIR}"
  TIMEOUT 300)
