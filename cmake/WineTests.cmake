# How the tests of a Windows build start its programs under Wine.
#
# Each build runs its programs through the Wine loader of its own kind,
# called directly: the 64-bit loader for the x86-64 build, the 32-bit one
# for the i686 build. Debian's `wine` script would pick the 32-bit loader
# for every program whenever wine32 is installed, so a 64-bit test would
# fail on a machine that runs no 32-bit program although it could run.
#
# The i686 build's programs run in one of three ways, found out once, when
# the build is configured:
# - natively, where the kernel runs 32-bit x86 programs;
# - emulated, where it refuses them ("Exec format error"): each test runs
#   under tests/wine/emulated_i386.sh, which has qemu-i386 run every 32-bit
#   program in a private user namespace (nothing is registered for the
#   machine), in a 64-bit (WoW64) prefix whose system processes run
#   natively; KAVTEL_32BIT=emulated in the environment of the configure
#   step takes this way on a machine that could run them natively;
# - not at all, where neither works: the build and the checks that execute
#   nothing still run, and every test that would execute a 32-bit program is
#   reported as skipped with the reason. KAVTEL_NO_32BIT=1 gives this answer
#   anywhere, so that the skipping can be seen.
#
# Sets, for the rest of the tree:
#   KAVTEL_WINE_LOADER          the loader (cached: point it elsewhere if
#                               Wine lives elsewhere)
#   KAVTEL_WINE_MODE            "natively", "emulated" or "" (cached,
#                               internal: the test command reads it back)
#   KAVTEL_WINE_SKIP_REASON     empty, or why this machine cannot run this
#                               build's programs (cached, internal)
#   KAVTEL_WINE_RUNNER          the command that a test's driver runs under
#                               (the emulation's runner, or nothing)
#   CMAKE_CROSSCOMPILING_EMULATOR  the loader with WINELOADER set to it
# and defines kavtel_add_wine_test().

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KAVTEL_WINE_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader of this build's programs")
else()
  set(KAVTEL_WINE_LOADER /usr/lib/wine/wine CACHE FILEPATH "Wine loader of this build's programs")
endif()

set(skip_reason "")
set(mode natively)
set(runner "")
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(emulation ${PROJECT_SOURCE_DIR}/tests/wine/emulated_i386.sh)
  if(NOT "$ENV{KAVTEL_NO_32BIT}" STREQUAL "" AND NOT "$ENV{KAVTEL_NO_32BIT}" STREQUAL "0")
    set(skip_reason "KAVTEL_NO_32BIT is set: taken as a machine that cannot run 32-bit x86 programs")
  elseif(NOT EXISTS "${KAVTEL_WINE_LOADER}")
    set(skip_reason "no 32-bit Wine loader at ${KAVTEL_WINE_LOADER} (package wine32:i386)")
  else()
    # A shell would take a program the kernel refuses for a script and
    # report a syntax error; the probe names the kernel's own answer.
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    set(native_said "not tried: KAVTEL_32BIT=emulated")
    set(probe_result 1)
    if(NOT "$ENV{KAVTEL_32BIT}" STREQUAL "emulated")
      execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/probe_loader.py "${KAVTEL_WINE_LOADER}"
        RESULT_VARIABLE probe_result OUTPUT_VARIABLE native_said OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT probe_result STREQUAL "0")
      set(mode emulated)
      set(emulation ${CMAKE_COMMAND} -E env KAVTEL_EMULATION_DIR=${CMAKE_BINARY_DIR}/emulated_i386 bash ${emulation})
      set(runner ${emulation} run)
      execute_process(COMMAND ${emulation} probe
        RESULT_VARIABLE probe_result OUTPUT_VARIABLE emulated_said OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(probe_result STREQUAL "0")
        execute_process(COMMAND ${runner} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/probe_loader.py "${KAVTEL_WINE_LOADER}"
          RESULT_VARIABLE probe_result OUTPUT_VARIABLE emulated_said OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
      if(NOT probe_result STREQUAL "0")
        set(skip_reason "this machine cannot run 32-bit x86 programs (${KAVTEL_WINE_LOADER}: ${native_said}; emulated: ${emulated_said})")
      endif()
    endif()
  endif()
endif()
if(skip_reason)
  set(mode "")
  set(runner "")
endif()
set(KAVTEL_WINE_SKIP_REASON "${skip_reason}" CACHE INTERNAL "Why this build's programs cannot run here" FORCE)
set(KAVTEL_WINE_MODE "${mode}" CACHE INTERNAL "How this build's programs run here" FORCE)
set(KAVTEL_WINE_RUNNER ${runner})
if(skip_reason)
  message(STATUS "Tests that execute this build's programs are skipped: ${skip_reason}")
else()
  message(STATUS "Tests of this build run ${mode} under ${KAVTEL_WINE_LOADER}")
endif()

# Every target made from here on runs under the loader (ctest and the
# target's CROSSCOMPILING_EMULATOR take it from this variable).
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${KAVTEL_WINE_RUNNER} ${CMAKE_COMMAND} -E env WINELOADER=${KAVTEL_WINE_LOADER} ${KAVTEL_WINE_LOADER})

# kavtel_add_wine_test(NAME [NO_PORTS] COMMAND command...)
# A test that executes a program of this build under Wine. The drivers
# find the loader in KAVTEL_WINE_LOADER. On a machine that cannot run the
# build's programs the test is registered as one that only says why, and
# ctest reports it as skipped. The tests share one prefix and its COM
# ports: each holds the lock "wine_com_ports" for its run, unless it says
# it opens no port (NO_PORTS: the unit suites), and so runs beside them.
function(kavtel_add_wine_test name)
  cmake_parse_arguments(W "NO_PORTS" "" "COMMAND" ${ARGN})
  if(KAVTEL_WINE_SKIP_REASON)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "not run: ${KAVTEL_WINE_SKIP_REASON}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^not run: ")
  else()
    # A test of one of the build's own programs runs under
    # CMAKE_CROSSCOMPILING_EMULATOR, the runner included; a driver script
    # runs under the runner itself, with every program it starts.
    list(GET W_COMMAND 0 first)
    if(TARGET ${first})
      add_test(NAME ${name} COMMAND ${W_COMMAND})
    else()
      add_test(NAME ${name} COMMAND ${KAVTEL_WINE_RUNNER} ${W_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KAVTEL_WINE_LOADER=${KAVTEL_WINE_LOADER}")
    if(NOT W_NO_PORTS)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_com_ports)
    endif()
  endif()
endfunction()
