# SPDX-License-Identifier: MIT
#
# Run by cpack after it has made the Debian package. cpack gives the package's
# ar members the modes that the umask gave its own temporary files, so a build
# under umask 002 would differ from one under 022: every member is set to
# 0644, as dpkg-deb makes them. The ar header is plain text, and its mode
# field, 8 bytes at offset 40, is rewritten in place.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${package}" package_size)
    set(header_at 8) # after the "!<arch>\n" magic
    while(header_at LESS package_size)
        file(READ "${package}" header OFFSET ${header_at} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        math(EXPR mode_at "${header_at} + 40")
        execute_process(
            COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
                    sh "${package}" "${mode_at}"
            COMMAND_ERROR_IS_FATAL ANY)
        # Members start on even offsets.
        math(EXPR header_at "${header_at} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
endforeach()
