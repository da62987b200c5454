# Installation and the Debian package.
#
# `cmake --install` lays out what a gateway host needs: the service in sbin,
# its systemd unit, its manual page (gzipped, as Debian ships manual pages),
# and among the documentation the example configuration, the Debian
# copyright file and changelog. Nothing goes into /etc: the unit starts the
# service only once the operator has written the real configuration file,
# never on a placeholder. Test binaries and benchmarks are not installed.
#
# `cpack` (or `cmake --build <dir> --target package`) makes the .deb from the
# same installation, with the maintainer scripts of packaging/debian/. The
# lean build for it is the `package` preset (no tests, benchmarks or
# fuzzers).

# The unit runs /usr/sbin/velnor-connect-gateway, so a plain
# `cmake --install` lays out a /usr tree unless another prefix is chosen.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

find_program(VN_GZIP gzip REQUIRED)
set(VN_MANPAGE ${CMAKE_BINARY_DIR}/man/velnor-connect-gateway.8)
# -n: no name or time stamp inside, so the same page gives the same bytes.
add_custom_command(
  OUTPUT ${VN_MANPAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/velnor-connect-gateway.8
          ${VN_MANPAGE}
  COMMAND ${VN_GZIP} -9nf ${VN_MANPAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/velnor-connect-gateway.8
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(vn_manpage ALL DEPENDS ${VN_MANPAGE}.gz)

set(VN_PACKAGE_MAINTAINER
    "Velnor Connect maintainers <gateway-maintainers@velnor-connect.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(VN_COPYRIGHT "2026 Velnor Connect maintainers")
# The Debian revision: the package's version is PROJECT_VERSION-this.
set(VN_DEBIAN_REVISION 1)
set(VN_DEBIAN_VERSION ${PROJECT_VERSION}-${VN_DEBIAN_REVISION})

# The version lives in project() alone; the changelog's latest entry must
# name it, so that a new version without its entry fails here, not later.
set(VN_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VN_CHANGELOG} ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${VN_CHANGELOG} VN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VN_CHANGELOG_TOP MATCHES "^velnor-connect-gateway \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: no entry at the top")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VN_DEBIAN_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog names ${CMAKE_MATCH_1} at "
          "the top, the project is ${VN_DEBIAN_VERSION}: add an entry")
endif()

# The Debian copyright file, made from LICENSE: its notice (the appendix
# text after "Copyright [yyyy] ...") becomes the licence paragraph.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE VN_LICENSE_TEXT)
if(NOT VN_LICENSE_TEXT MATCHES "Apache License\n *Version 2\\.0, January 2004"
   OR NOT VN_LICENSE_TEXT MATCHES
      "\n *(Licensed under the Apache License[^\n]*\n.*limitations under the License\\.)")
  message(FATAL_ERROR "LICENSE is not the Apache License 2.0 text")
endif()
string(REGEX REPLACE "\n *" "\n " VN_LICENSE_NOTICE " ${CMAKE_MATCH_1}")
string(REPLACE "\n \n" "\n .\n" VN_LICENSE_NOTICE "${VN_LICENSE_NOTICE}")
configure_file(packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright
               @ONLY)

set(VN_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${VN_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${VN_CHANGELOG}
          ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  COMMAND ${VN_GZIP} -9nf ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${VN_CHANGELOG}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(vn_changelog ALL DEPENDS ${VN_CHANGELOG_GZ})

install(TARGETS velnor-connect-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Under the /usr prefix: /usr/lib/systemd/system, where Debian 12 keeps the
# units of packages.
install(FILES packaging/velnor-connect-gateway.service
        DESTINATION lib/systemd/system)
install(FILES ${VN_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/gateway.json.example
              packaging/velnor-connect-gateway.rules.yml
              ${CMAKE_BINARY_DIR}/debian/copyright
              ${VN_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian reads the package's overrides from here; each is justified in
# the file.
install(FILES packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME velnor-connect-gateway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor-connect-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VN_DEBIAN_REVISION})
# Enable on installation, restart on upgrade, stop on removal, clear the
# host on purge; the scripts keep their 0755 mode in the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_CONTACT "${VN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# ip and nft are run by absolute path; the libraries come from
# dpkg-shlibdeps. The AmneziaWG tool is not in Debian: the operator places it
# at /usr/lib/velnor-connect/awg.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, nftables")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "admit AmneziaWG peers and forward their exchanges to a hub")
# The summary above becomes the first line; CPack indents these lines and
# turns the empty one into the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A root service for a gateway host beside the AmneziaWG tunnel interface
vn-center. It sets up the tunnel's host side (gateway addresses, MTU, a
dedicated nftables table), keeps the tunnel's peers, host routes and state
in step with a hub service's peer list, and forwards exchange requests from
admitted peers to the hub.

The service starts only once /etc/velnor-connect/gateway.json exists; see
velnor-connect-gateway(8) and the example in
/usr/share/doc/velnor-connect-gateway.")
include(CPack)
