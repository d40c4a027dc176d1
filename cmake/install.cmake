# Installing the tool and its manual page, and the Debian package made from
# the same install rules.

include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian has them.
set(manual_page "${PROJECT_SOURCE_DIR}/man/mk-vpn-key.1")
set(compressed_manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.1.gz")
add_custom_command(OUTPUT "${compressed_manual_page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND gzip -9 -n -c "${manual_page}" > "${compressed_manual_page}"
    DEPENDS "${manual_page}"
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(manual-page ALL DEPENDS "${compressed_manual_page}")

install(TARGETS mk-vpn-key RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${compressed_manual_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(MK_VPN_KEY_MAINTAINER "mk-vpn-key maintainers <maintainers@mk-vpn-key.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make a scrambled VPN key file and show its round trip")
set(CPACK_PACKAGE_DESCRIPTION
    "mk-vpn-key asks for a key, stores it scrambled in $HOME/.zelno/zelnokey.0, reads \
the file back, unscrambles it and shows every stage of that round trip: the key \
as typed, the key file's content as read and the key as restored. It refuses \
keys the file cannot carry, replaces the key file atomically with mode 0600, \
and never loses an old key to a failed run.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MK_VPN_KEY_MAINTAINER}")
# The library dependencies are worked out from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
