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
# The manual page tallimer(8), compressed as Debian installs manual pages; made again whenever the
# source changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deploy_dir}/tallimer.8)
file(ARCHIVE_CREATE OUTPUT ${CMAKE_BINARY_DIR}/tallimer.8.gz PATHS ${deploy_dir}/tallimer.8
     FORMAT raw COMPRESSION GZip)
install(FILES ${CMAKE_BINARY_DIR}/tallimer.8.gz DESTINATION share/man/man8)
install(FILES ${deploy_dir}/prometheus/tallimer.rules.yml DESTINATION share/tallimer/prometheus)
install(FILES ${deploy_dir}/grafana/tallimer-dashboard.json DESTINATION share/tallimer/grafana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallimer)
set(CPACK_PACKAGE_VERSION ${TALLIMER_VERSION})
set(CPACK_PACKAGE_VENDOR "Dravel")
set(CPACK_PACKAGE_CONTACT "Tallimer developers <tallimer@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "reporting collector: Kafka reporting events into the reporting database")
set(CPACK_PACKAGE_DESCRIPTION
    "Tallimer consumes the JSON reporting events of the topic ReportingEvents and stores them in\n\
the database KYRReporting on MariaDB/MySQL or SQL Server. Its settings live in the product's\n\
ZooKeeper ensemble, reached over TLS. The package holds the daemon, its systemd unit and the\n\
operators' tool tallimerctl.")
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
