# SPDX-License-Identifier: MIT
#
# Installing the tool, its manual pages and its documents. Debian's packages
# are made from the same rules by debhelper (see debian/).

include(GNUInstallDirs)

# Whatever the umask: every directory made is 0755.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual pages carry the version and the date of the release: the tool's,
# and the key file's for the programs that read it.
set(manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.1")
configure_file("${PROJECT_SOURCE_DIR}/man/mk-vpn-key.1.in" "${manual_page}" @ONLY)
set(format_manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.5")
configure_file("${PROJECT_SOURCE_DIR}/man/mk-vpn-key.5.in" "${format_manual_page}" @ONLY)

install(TARGETS mk-vpn-key RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${manual_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${format_manual_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man5")

# The Debian changelog is the project's history, and the DEP-5 copyright file
# its licence. A Debian build turns this off: debhelper installs both itself.
option(MK_VPN_KEY_INSTALL_DOCUMENTS "Install the copyright file and the changelog" ON)
if(MK_VPN_KEY_INSTALL_DOCUMENTS)
    install(FILES "${PROJECT_SOURCE_DIR}/debian/copyright" "${PROJECT_SOURCE_DIR}/debian/changelog"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
