# Installation and the Debian package.
#
# `cmake --install` lays out what a gateway host needs: the service in sbin,
# its systemd unit, its manual page (gzipped, as Debian ships manual pages)
# and the example configuration among the documentation. Nothing goes into
# /etc: the unit starts the service only once the operator has written the
# real configuration file, never on a placeholder. Test binaries and
# benchmarks are not installed.
#
# `cpack` (or `cmake --build <dir> --target package`) makes the .deb from the
# same installation.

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

install(TARGETS velnor-connect-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES packaging/velnor-connect-gateway.service
        DESTINATION lib/systemd/system)
install(FILES ${VN_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/gateway.json.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VN_PACKAGE_MAINTAINER
    "Velnor Connect maintainers <gateway-maintainers@velnor-connect.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor-connect-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
