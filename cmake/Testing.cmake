# tallimer_unit_test(NAME SOURCES a.cc b.cc LIBS lib1 lib2)
# A GoogleTest binary whose cases run under the "unit" label (and so under the sanitizer pass).
# A parameterised case is named by its instantiation's name generator only: without
# NO_PRETTY_VALUES, CMake 3.25 appends gtest's "# GetParam() = ..." text to every named case
# (and replaces /N by it), so a name would change with the printed value.
function(tallimer_unit_test name)
  if(TALLIMER_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# tallimer_integration_test(NAME SOURCES ... LIBS ... [FIXTURES f1 f2] [SERIAL])
# A GoogleTest binary run as one CTest case under the "integration" label; it talks to the real
# servers that the named CTest fixtures start.
function(tallimer_integration_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# tallimer_uses_daemon_ports(TEST...)
# Tests that start the daemon, whose listener ports (8088, 6060) are fixed. One mechanism keeps
# every runner of a daemon apart: the lock of scripts/stack.py (daemon_ports(), taken when a test
# starts the daemon) across processes, CTest runs and build trees; this declares the same lock to
# CTest as the resource tallimer_ports, so that one run does not start two such tests together
# only to have one wait on the other's lock with its timeout running.
function(tallimer_uses_daemon_ports)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK tallimer_ports)
endfunction()

# tallimer_fuzz_target(NAME SOURCES ... LIBS ... CORPUS dir [MAX_LEN n] [SECONDS n])
# A libFuzzer binary (the top level instruments everything when TALLIMER_FUZZ is on) and a CTest
# case, label "fuzz", that runs it for a bounded time. New units go to the build tree; the
# committed seeds in CORPUS are only read. Undefined behaviour stops the run.
function(tallimer_fuzz_target name)
  cmake_parse_arguments(T "" "CORPUS;SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SECONDS)
    set(T_SECONDS 20)
  endif()
  if(NOT T_MAX_LEN)
    set(T_MAX_LEN 4096)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_compile_options(${name} PRIVATE -fno-sanitize-recover=undefined)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set(units ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${units})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${T_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -max_len=${T_MAX_LEN} ${units} ${T_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
