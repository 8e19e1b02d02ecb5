# tallimer_subsystem(NAME [SOURCES a.cc ...] [PUBLIC lib ...] [PRIVATE lib ...]
#                    [TESTS a_test.cc ...] [TEST_LIBS lib ...])
# One library of the service under src/: its sources, what its headers need (PUBLIC, passed on
# to whoever links it) and what only its sources need (PRIVATE). Headers are included from src/
# ("zk/zk.h"). Without SOURCES the library is headers only. TESTS gives the unit-test binary
# NAME_test, linked with the library and TEST_LIBS. Warnings are set for every target at the top.
function(tallimer_subsystem name)
  cmake_parse_arguments(S "" "" "SOURCES;PUBLIC;PRIVATE;TESTS;TEST_LIBS" ${ARGN})
  if(S_SOURCES)
    add_library(${name} ${S_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${S_PUBLIC} PRIVATE ${S_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${S_PUBLIC})
  endif()
  if(S_TESTS)
    tallimer_unit_test(${name}_test SOURCES ${S_TESTS} LIBS ${name} ${S_TEST_LIBS})
  endif()
endfunction()

# Adds every sub-folder of dir (relative to the calling folder) that has a CMakeLists.txt: one
# area's targets each. Targets are resolved when the build is generated, so the order of the
# folders does not matter.
function(tallimer_add_areas dir)
  file(GLOB area_dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  foreach(d ${area_dirs})
    if(EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
