# `cpack -G DEB` in the build folder (`make deb`): build/vantorel_<version>~<release>_amd64.deb
# (vantorel_0.1.0~deb13_amd64.deb) with the binary, the systemd unit, config.json (the built-in defaults) as a
# conffile and the audit log's logrotate rules.
set(PKG ${CMAKE_SOURCE_DIR}/packaging)

# The package is built on the release it is for and depends on that release's
# libraries (dpkg-shlibdeps): its version names the release, as Debian's own
# backports do (~deb12 sorts before ~deb13, both before the plain version).
file(STRINGS /etc/os-release OS_RELEASE REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
set(OS_ID "")
set(OS_VERSION "")
foreach(line IN LISTS OS_RELEASE)
  string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "\\1;\\2" pair "${line}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  if(key STREQUAL "ID")
    set(OS_ID "${value}")
  elseif(key STREQUAL "VERSION_ID" OR (key STREQUAL "VERSION_CODENAME" AND OS_VERSION STREQUAL ""))
    set(OS_VERSION "${value}")
  endif()
endforeach()
if(OS_ID STREQUAL "debian")
  set(VANTOREL_RELEASE "deb${OS_VERSION}")
else()
  set(VANTOREL_RELEASE "${OS_ID}${OS_VERSION}")
endif()
string(REGEX REPLACE "[^A-Za-z0-9.+]" "" VANTOREL_RELEASE "${VANTOREL_RELEASE}")

# Where the release keeps the units of packages: its systemd says so when its
# pkg-config file is there; else /usr/lib/systemd/system from Debian 13 and
# Ubuntu 24.04 on (where /lib is only a link), /lib/systemd/system before.
pkg_get_variable(SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT SYSTEMD_UNIT_DIR)
  if((OS_ID STREQUAL "debian" AND OS_VERSION MATCHES "^[0-9]+$" AND OS_VERSION LESS 13)
     OR (OS_ID STREQUAL "ubuntu" AND OS_VERSION VERSION_LESS 24.04))
    set(SYSTEMD_UNIT_DIR /lib/systemd/system)
  else()
    set(SYSTEMD_UNIT_DIR /usr/lib/systemd/system)
  endif()
endif()

install(TARGETS vantorel RUNTIME DESTINATION bin)
install(FILES ${PKG}/vantorel.service DESTINATION ${SYSTEMD_UNIT_DIR})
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
if(VANTOREL_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}~${VANTOREL_RELEASE}")
else()
  set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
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
