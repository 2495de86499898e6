# The Debian package (cpack -G DEB, run by scripts/package): the executable, desktop entry and
# icons that demo/ installs, plus the documentation, the copyright file, the manual page and the
# relay's system service with its settings file. Configure with -DCMAKE_INSTALL_PREFIX=/usr.
set(pkg ${PROJECT_SOURCE_DIR}/packaging/debian)

# The version is that of the newest entry of the package's changelog.
file(STRINGS ${pkg}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quorlan \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: no version in its first line")
endif()
set(QUORLAN_PACKAGE_VERSION ${CMAKE_MATCH_1})

# Documentation and the manual page, compressed as Debian's tools do (gzip -9n: no name, no time).
configure_file(${pkg}/quorlan-demo.1.in ${CMAKE_CURRENT_BINARY_DIR}/package/quorlan-demo.1 @ONLY)
set(gz_dir ${CMAKE_CURRENT_BINARY_DIR}/package/gz)
set(gz_files "")
foreach(pair "README.md.gz=${PROJECT_SOURCE_DIR}/README.md" "changelog.gz=${pkg}/changelog"
             "quorlan-demo.1.gz=${CMAKE_CURRENT_BINARY_DIR}/package/quorlan-demo.1")
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 out)
  list(GET pair 1 in)
  add_custom_command(OUTPUT ${gz_dir}/${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${gz_dir}
                     COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${in} ${gz_dir}/${out}
                     DEPENDS ${in} VERBATIM)
  list(APPEND gz_files ${gz_dir}/${out})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${gz_files})

install(FILES ${gz_dir}/README.md.gz ${gz_dir}/changelog.gz ${pkg}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${gz_dir}/quorlan-demo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian 12's systemd and lintian look for system units in /lib/systemd/system.
install(FILES ${pkg}/quorlan-relay.service DESTINATION /lib/systemd/system)
# readable by root only: it may hold the relay's key (systemd reads it before dropping to the user)
install(FILES ${pkg}/quorlan-relay.default DESTINATION /etc/default RENAME quorlan-relay
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${pkg}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorlan)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlan)
set(CPACK_PACKAGE_VERSION ${QUORLAN_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME quorlan)
set(CPACK_DEBIAN_PACKAGE_VERSION ${QUORLAN_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorlan developers <developers@quorlan.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "end-to-end encrypted post-quantum messenger and relay server
quorlan is a messenger for two-person conversations: a desktop application
(a local web interface in a window of its own, with a tray icon), a
command-line tool, and a store-and-forward relay server.
Every key agreement is hybrid X25519 + ML-KEM-768, identities are Ed25519
keys, live chats run a double ratchet over direct TCP, offline messages go
through an oblivious relay that demands proof of work, and profile data is
encrypted at rest.
The relay comes as the system service quorlan-relay.service, disabled until
the operator enables it; its settings are in /etc/default/quorlan-relay.")
# Libraries from dpkg-shlibdeps; the colour emoji font the page draws identity codes with; adduser
# for the relay's system user; xdg-utils for the page in a browser where the window cannot open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)
include(CPack)
