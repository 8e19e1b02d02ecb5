# Every external library the build uses, found once; the targets link the imported names below.
# A new dependency is one entry here.
find_package(Threads REQUIRED)                      # Threads::Threads
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)                  # OpenSSL::SSL, OpenSSL::Crypto
find_package(GTest REQUIRED)                        # GTest::gtest, GTest::gtest_main, GTest::gmock
include(GoogleTest)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)       # PkgConfig::RDKAFKA
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)    # PkgConfig::MARIADB (Connector/C)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)             # PkgConfig::ODBC
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)     # PkgConfig::MHD
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)   # PkgConfig::HTTPLIB (tests)
find_package(prometheus-cpp CONFIG REQUIRED)     # prometheus-cpp::core

# The CPU and heap profilers of the diagnostic server. tcmalloc replaces malloc, which the
# sanitizers need for themselves: those builds go without (no PkgConfig::GPERFTOOLS target).
if(NOT TALLIMER_SANITIZE AND NOT TALLIMER_FUZZ)
  pkg_check_modules(GPERFTOOLS REQUIRED IMPORTED_TARGET libprofiler libtcmalloc)
endif()

if(TALLIMER_BENCH)
  find_package(benchmark REQUIRED)                  # benchmark::benchmark
  # civetweb, the reference of the probe benchmark, only where libcivetweb-dev is installed. Its
  # CMake package file names a /usr/bin/civetweb that Debian does not ship, so it is found by
  # hand.
  find_path(CIVETWEB_INCLUDE civetweb.h)
  find_library(CIVETWEB_LIB civetweb)
  if(CIVETWEB_INCLUDE AND CIVETWEB_LIB)
    add_library(Civetweb::civetweb UNKNOWN IMPORTED)
    set_target_properties(Civetweb::civetweb PROPERTIES IMPORTED_LOCATION ${CIVETWEB_LIB}
                          INTERFACE_INCLUDE_DIRECTORIES ${CIVETWEB_INCLUDE})
  endif()
endif()
