# Installation and the Debian package: the service (once its target exists),
# the host-side quorvel-peer (installed by peer/), the systemd unit, the
# bash completion, the changelog and the copyright file (the manual pages are
# installed by doc/).
#
#   cmake --install build             # under CMAKE_INSTALL_PREFIX
#   cpack --config build/CPackConfig.cmake   # quorvel_<version>_<arch>.deb
include(GNUInstallDirs)

if(TARGET quorvel)
  install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The unit names /usr/bin/quorvel and puts /usr/libexec/quorvel first in
# PATH, where the package puts them.
quorvel_install_unit(${PROJECT_SOURCE_DIR}/packaging/quorvel.service
  "ExecStart=/usr/bin/quorvel" "ExecStart=@PREFIX@/${CMAKE_INSTALL_BINDIR}/quorvel"
  "PATH=/usr/libexec/quorvel:" "PATH=@PREFIX@/${CMAKE_INSTALL_LIBEXECDIR}/quorvel:")

# The sync units of users' own service managers: quorvel-sync for the
# host's session, quorvel-notify (with its notifier, installed by guest/)
# for the guest's.
quorvel_install_user_unit(${PROJECT_SOURCE_DIR}/packaging/quorvel-sync.service
  "ExecStart=/usr/bin/" "ExecStart=@PREFIX@/${CMAKE_INSTALL_BINDIR}/")
quorvel_install_user_unit(${PROJECT_SOURCE_DIR}/packaging/quorvel-notify.service
  "ExecStart=/usr/libexec/quorvel/" "ExecStart=@PREFIX@/${CMAKE_INSTALL_LIBEXECDIR}/quorvel/")

# bash-completion looks in share/bash-completion/completions under every
# folder of XDG_DATA_DIRS, /usr/local/share and /usr/share among them.
install(FILES packaging/quorvel-peer.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvel-peer)

# The changelog of a native package, compressed as Debian wants it; cmake/
# changelog.cmake has checked that it opens with this version.
set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVEL_CHANGELOG} -DOUTPUT=${changelog_gz}
          -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
  DEPENDS ${QUORVEL_CHANGELOG} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(QUORVEL_PACKAGE_MAINTAINER "quorvel maintainers <maintainers@users.noreply.c-seed-999aa24e.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Wayland clipboard sharing between a guest VM and its host over vsock")
# The extended description alone: CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quorvel runs inside a Linux guest and serves the host's clipboard requests on
vsock port 3580 through wl-copy and wl-paste, and opens URLs in the guest's
user session. The package also holds quorvel-peer, the host-side command.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# wl-copy, wl-paste and dbus-send are run by name, the bridge needs the
# system bus, and its opener is xdg-open; the libraries linked (libsystemd0)
# are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wl-clipboard, dbus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts enable and start both units on installation, stop
# them on removal and forget them on purge. Strict permissions give the
# scripts mode 0755 whatever their mode in the checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# NOTE: CPack stages the install with CMAKE_INSTALL_PREFIX set to this, so
# the packaged unit keeps ExecStart=/usr/bin/quorvel.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
