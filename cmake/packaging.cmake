# Install rules and the Debian package: `cpack -G DEB` in the build tree (or
# `cmake --build build --target package`) writes tarnwick-relay_<version>-<revision>_<arch>.deb
# with the server, the operator's tool (tarnwick-relay-admin), its systemd unit, its environment file (a conffile) and
# its documentation. tests/package/check_deb.sh checks what comes out.

set(TARNWICK_PACKAGE_MAINTAINER "Tarnwick relay maintainers <maintainers@tarnwick.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(TARNWICK_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")

# Packaging (and `install`) takes the server and the operator's tool as
# built, instead of building every test and benchmark first: build the
# targets tarnwick-relay and tarnwick-relay-admin before.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(doc_dir share/doc/tarnwick-relay)
# No component: everything below goes into the one package.
install(TARGETS tarnwick-relay tarnwick-relay-admin RUNTIME DESTINATION bin)
# Debian 12 packages ship units under /lib, not /usr/lib (dpkg there does
# not yet know that the two are one directory on a merged-/usr system).
install(FILES ${pkg}/tarnwick-relay.service DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Owner-only: it may hold PGPASSWORD. systemd reads it as root.
install(FILES ${pkg}/tarnwick-relay.default DESTINATION /etc/default RENAME tarnwick-relay
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${pkg}/copyright DESTINATION ${doc_dir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARNWICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server of the Tarnwick password vault")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Devices of a Tarnwick vault register it, push and pull client-encrypted\n"
    "sync records and pair new devices through this server over an HTTP/1.1\n"
    "JSON API, and reach each other behind NAT through its libp2p Circuit\n"
    "Relay v2 node. Records are kept in SQLite or PostgreSQL, sealed once more\n"
    "at rest, or only forwarded; Redis lets several instances share the work.\n"
    "The package runs it as a sandboxed systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARNWICK_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
# Scripts 0755, conffiles 0644, whatever their modes in the source tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
