# SPDX-License-Identifier: MIT
#
# Read by cpack for each package it makes, so that two runs from the same
# commit give the same bytes, whatever the directory, the umask or the time.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_MK_VPN_KEY_SOURCE_DATE_EPOCH}")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_POST_BUILD_SCRIPTS "${CPACK_MK_VPN_KEY_SOURCE_DIR}/cmake/deb_member_modes.cmake")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # The source tarball holds the files git tracks and nothing else, with
    # modes of their own rather than those the checkout's umask gave them.
    set(tracked "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/tracked-files")
    file(REMOVE_RECURSE "${tracked}")
    execute_process(COMMAND git ls-files --stage
        WORKING_DIRECTORY "${CPACK_MK_VPN_KEY_SOURCE_DIR}"
        OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n$" "" listing "${listing}")
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(entry IN LISTS listing)
        string(REGEX MATCH "^([0-9]+) [0-9a-f]+ [0-9]+\t(.*)$" matched "${entry}")
        set(path "${CMAKE_MATCH_2}")
        set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        if(CMAKE_MATCH_1 STREQUAL "100755")
            list(APPEND permissions OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
        endif()
        get_filename_component(directory "${tracked}/${path}" DIRECTORY)
        file(COPY "${CPACK_MK_VPN_KEY_SOURCE_DIR}/${path}" DESTINATION "${directory}"
            FILE_PERMISSIONS ${permissions})
    endforeach()
    file(CHMOD_RECURSE "${tracked}" DIRECTORY_PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(CHMOD "${tracked}" DIRECTORY_PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CPACK_INSTALLED_DIRECTORIES "${tracked};/")
    set(CPACK_IGNORE_FILES "/\\.git/")
endif()
