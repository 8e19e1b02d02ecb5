# Install rules and the Debian package (cpack -G DEB): the daemon, tallimerctl, the systemd unit,
# its system user and directories, the commented environment file, the README, the manual page
# tallimer(8), and the Prometheus alert rules and Grafana dashboard for the operators' monitoring
# to pick up.
# TALLIMER_VERSION: the top-level CMakeLists.txt.

set(deploy_dir ${PROJECT_SOURCE_DIR}/deploy)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET tallimer)
  install(TARGETS tallimer RUNTIME DESTINATION sbin)
endif()
if(TARGET tallimerctl)
  install(TARGETS tallimerctl RUNTIME DESTINATION bin)
endif()
# The package lays files out as Debian 12 does: units in /lib, configuration in /etc.
install(FILES ${deploy_dir}/tallimer.service DESTINATION /lib/systemd/system)
install(FILES ${deploy_dir}/tallimer.sysusers.conf DESTINATION lib/sysusers.d RENAME tallimer.conf)
install(FILES ${deploy_dir}/tallimer.tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME tallimer.conf)
install(FILES ${deploy_dir}/tallimer.default DESTINATION /etc/default RENAME tallimer)
# Holds the ZooKeeper digest password, read by systemd (as root) for the service's credential.
install(DIRECTORY DESTINATION /etc/tallimer
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tallimer)
install(FILES ${deploy_dir}/prometheus/tallimer.rules.yml DESTINATION share/tallimer/prometheus)
install(FILES ${deploy_dir}/gnutls-priority.conf DESTINATION share/tallimer)
install(FILES ${deploy_dir}/grafana/tallimer-dashboard.json DESTINATION share/tallimer/grafana)

# The manual pages tallimer(8) and tallimerctl(1), written in scdoc (deploy/man) and installed
# compressed as Debian does (gzip -9n: no name or time stamp). Built with `all` where scdoc is
# found (Debian package scdoc, scripts/install-deps); without it the build goes on but
# packaging stops. Their date is the changelog's newest entry's, so a rebuild gives the same
# bytes.
find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
set(man_pages tallimer.8 tallimerctl.1)
set(man_dir ${PROJECT_BINARY_DIR}/man)
if(SCDOC AND DPKG_PARSECHANGELOG)
  set(man_outputs)
  foreach(page ${man_pages})
    set(source ${deploy_dir}/man/${page}.scd)
    add_custom_command(
      OUTPUT ${man_dir}/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND sh -c "set -e; t=$(\"$4\" -l \"$5\" -S Timestamp); SOURCE_DATE_EPOCH=$t \"$1\" <\"$2\" >\"$3\""
              scdoc ${SCDOC} ${source} ${man_dir}/${page} ${DPKG_PARSECHANGELOG}
              ${deploy_dir}/debian/changelog
      COMMAND ${GZIP} -9nf ${man_dir}/${page}
      DEPENDS ${source} ${deploy_dir}/debian/changelog
      COMMENT "Manual page ${page} (scdoc)"
      VERBATIM)
    list(APPEND man_outputs ${man_dir}/${page}.gz)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${man_dir}/${page}.gz DESTINATION share/man/man${section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_outputs})
else()
  message(STATUS "scdoc or dpkg-parsechangelog not found: no manual pages, and no package "
                 "(apt-get install scdoc dpkg-dev)")
  install(CODE "message(FATAL_ERROR \"The package needs the manual pages: install scdoc and \
dpkg-dev, and configure again\")")
endif()

# The Debian changelog of this native package, compressed as Debian does, and its top entry's
# version the package's.
file(STRINGS ${deploy_dir}/debian/changelog changelog_top LIMIT_COUNT 1)
string(REGEX MATCH "^tallimer \\(([^)]+)\\)" _ "${changelog_top}")
if(NOT CMAKE_MATCH_1 STREQUAL TALLIMER_VERSION)
  message(WARNING "deploy/debian/changelog's top entry is \"${CMAKE_MATCH_1}\", the version "
                  "${TALLIMER_VERSION}: packaging stops until an entry for it is added")
  install(CODE "message(FATAL_ERROR \"deploy/debian/changelog has no entry for \
${TALLIMER_VERSION}\")")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deploy_dir}/debian/changelog)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND ${CMAKE_COMMAND} -E copy ${deploy_dir}/debian/changelog ${PROJECT_BINARY_DIR}/debian/
  COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${deploy_dir}/debian/changelog
  COMMENT "Debian changelog (gzip -9n)"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz ${deploy_dir}/debian/copyright
        DESTINATION share/doc/tallimer)
# The reason for each override is written beside it.
install(FILES ${deploy_dir}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tallimer)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallimer)
set(CPACK_PACKAGE_VERSION ${TALLIMER_VERSION})
set(CPACK_PACKAGE_VENDOR "Dravel")
# The same address as deploy/debian/changelog and copyright.
set(CPACK_PACKAGE_CONTACT "Tallimer authors <tallimer@dravel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "reporting collector: Kafka reporting events into the reporting database")
# Lines under 80 columns (the control file indents each by one space).
set(CPACK_PACKAGE_DESCRIPTION
    "Tallimer consumes the JSON reporting events of the topic ReportingEvents and\n\
stores them in the database KYRReporting on MariaDB/MySQL or SQL Server. Its\n\
settings live in the product's ZooKeeper ensemble, reached over TLS. The\n\
package holds the daemon, its systemd unit and the operators' tool\n\
tallimerctl.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries (dpkg-shlibdeps); the maintainer scripts need a
# sysusers implementation.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deploy_dir}/debian/conffiles ${deploy_dir}/debian/postinst ${deploy_dir}/debian/prerm
    ${deploy_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
