# SPDX-License-Identifier: MIT
#
# Installing the tool, its manual page and its documents, and the Debian
# package and the source tarball made from the same rules.

include(GNUInstallDirs)

# Whatever the umask: every directory made is 0755 and every file 0644, or
# 0755 for the tool.
set(MK_VPN_KEY_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${MK_VPN_KEY_DIRECTORY_PERMISSIONS})

# The manual pages carry the version set in project(): the tool's, and the
# key file's for the programs that read it.
set(manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.1")
configure_file("${PROJECT_SOURCE_DIR}/man/mk-vpn-key.1.in" "${manual_page}" @ONLY)
set(format_manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.5")
configure_file("${PROJECT_SOURCE_DIR}/man/mk-vpn-key.5.in" "${format_manual_page}" @ONLY)

# The DEP-5 copyright file, with the licence text of LICENSE.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license_text)
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
set(copyright_file "${PROJECT_BINARY_DIR}/doc/copyright")
file(CONFIGURE OUTPUT "${copyright_file}" CONTENT [=[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@

Files: *
Copyright: 2026 the mk-vpn-key authors
License: MIT
 @license_text@
]=] @ONLY)

# Every time stamp in the packages is the last commit's, unless the packager
# sets SOURCE_DATE_EPOCH; outside a git checkout, the time of this file.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
            OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE git_result ERROR_QUIET)
    endif()
    if(NOT GIT_FOUND OR NOT git_result EQUAL 0)
        file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" source_date_epoch "%s" UTC)
    endif()
endif()

set(MK_VPN_KEY_MAINTAINER "mk-vpn-key maintainers <maintainers@mk-vpn-key.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# A native package's changelog.gz is read as a Debian changelog: this
# version's entry, made from its section of CHANGELOG.md and dated by the last
# commit.
file(READ "${PROJECT_SOURCE_DIR}/CHANGELOG.md" changelog_text)
string(FIND "${changelog_text}" "\n## ${PROJECT_VERSION} " section_start)
if(section_start EQUAL -1)
    message(FATAL_ERROR "CHANGELOG.md has no section for version ${PROJECT_VERSION}")
endif()
string(SUBSTRING "${changelog_text}" ${section_start} -1 changelog_text)
string(REGEX REPLACE "^\n[^\n]*\n+" "" changelog_text "${changelog_text}")
string(FIND "${changelog_text}" "\n## " section_end)
string(SUBSTRING "${changelog_text}" 0 ${section_end} changelog_text)
string(STRIP "${changelog_text}" changelog_text)
# Each line indented by two spaces, and each item marked the Debian way.
string(REGEX REPLACE "\n([^\n])" "\n  \\1" changelog_text "\n${changelog_text}")
string(REPLACE "\n  - " "\n  * " changelog_text "${changelog_text}")
string(REGEX REPLACE "^\n" "" changelog_text "${changelog_text}")
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${source_date_epoch}")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(debian_changelog "${PROJECT_BINARY_DIR}/doc/changelog")
file(CONFIGURE OUTPUT "${debian_changelog}" CONTENT [=[
@PROJECT_NAME@ (@PROJECT_VERSION@) unstable; urgency=medium

@changelog_text@

 -- @MK_VPN_KEY_MAINTAINER@  @changelog_date@
]=] @ONLY)

# Documents are installed compressed, as Debian has them: gzip -9n keeps no
# name and no time, so the same text always gives the same bytes.
function(add_compressed_document name source output)
    add_custom_command(OUTPUT "${output}"
        COMMAND gzip -9 -n -c "${source}" > "${output}"
        DEPENDS "${source}"
        COMMENT "Compressing ${name}"
        VERBATIM)
endfunction()
set(compressed_manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.1.gz")
set(compressed_changelog "${PROJECT_BINARY_DIR}/doc/changelog.gz")
add_compressed_document("the manual page" "${manual_page}" "${compressed_manual_page}")
set(compressed_format_manual_page "${PROJECT_BINARY_DIR}/man/mk-vpn-key.5.gz")
add_compressed_document("the key file's manual page" "${format_manual_page}"
    "${compressed_format_manual_page}")
add_compressed_document("the changelog" "${debian_changelog}" "${compressed_changelog}")
add_custom_target(documents ALL
    DEPENDS "${compressed_manual_page}" "${compressed_format_manual_page}" "${compressed_changelog}")

install(TARGETS mk-vpn-key RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The compiler's identification in .comment is of no use in an installed binary.
if(CMAKE_OBJCOPY)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mk-vpn-key\"
        COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES "${compressed_manual_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${compressed_format_manual_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man5")
install(FILES "${copyright_file}" "${compressed_changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make a scrambled VPN key file and show its round trip")
set(CPACK_PACKAGE_DESCRIPTION [=[
mk-vpn-key asks for a key, stores it scrambled in $HOME/.zelno/zelnokey.0,
reads the file back, unscrambles it and shows every stage of that round trip:
the key as typed, the key file's content as read and the key as restored.

It refuses keys that the file cannot carry, replaces the key file atomically
with mode 0600, and never loses an old key to a failed or interrupted run.
At a terminal it shows control characters in visible form.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack has no setting of its own for Multi-Arch: the field follows Section.
set(CPACK_DEBIAN_PACKAGE_SECTION "utils\nMulti-Arch: foreign")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MK_VPN_KEY_MAINTAINER}")
# The library dependencies are worked out from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${MK_VPN_KEY_DIRECTORY_PERMISSIONS})
# Read by cpack itself when it packages; see that file.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake")
set(CPACK_MK_VPN_KEY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_MK_VPN_KEY_SOURCE_DATE_EPOCH "${source_date_epoch}")
include(CPack)
