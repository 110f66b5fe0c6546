# `cpack -G DEB` in the build folder (`make deb`): build/vantorel_<version>_amd64.deb
# with the binary, the systemd unit, config.json (the built-in defaults) as a
# conffile and the audit log's logrotate rules.
set(PKG ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS vantorel RUNTIME DESTINATION bin)
install(FILES ${PKG}/vantorel.service DESTINATION /lib/systemd/system)
# It may come to hold the panel password: root's alone.
install(FILES ${PKG}/config.json DESTINATION /etc/vantorel PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PKG}/logrotate DESTINATION /etc/logrotate.d RENAME vantorel)
# Debian's documentation: the copyright file and the changelog, compressed reproducibly.
execute_process(COMMAND gzip -9nc ${PKG}/changelog OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${PKG}/copyright ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/vantorel)

file(WRITE ${CMAKE_BINARY_DIR}/conffiles "/etc/logrotate.d/vantorel\n/etc/vantorel/config.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web control panel for one Debian or Ubuntu server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One executable, run as root, that serves a browser interface and a JSON\n"
    "API for services, processes, package updates, logs, the firewall, cron,\n"
    "nginx sites, PHP-FPM, MySQL, scripts and files. Changes are recorded in\n"
    "/var/log/vantorel/audit.log.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vantorel developers <maintainers@vantorel.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs it runs that every server needs; the rest are what it manages.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, procps")
# The fleet page runs Ansible over SSH; the rest of the panel works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ansible, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/conffiles ${PKG}/postinst ${PKG}/prerm ${PKG}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
