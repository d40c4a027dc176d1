# SPDX-License-Identifier: MIT
#
# The version and the release date are those of the newest entry in
# debian/changelog, the project's one history, so the tool, its manual page and
# its packages cannot disagree about them.

function(read_release changelog version_variable date_variable)
    file(STRINGS "${changelog}" entry_lines REGEX "^[^ ]|^ -- ")
    list(GET entry_lines 0 heading)
    list(GET entry_lines 1 trailer)
    if(NOT heading MATCHES "^[a-z0-9.+-]+ \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
        message(FATAL_ERROR "${changelog}: the newest entry has no version of the form 1.2.3: ${heading}")
    endif()
    set(version "${CMAKE_MATCH_1}")
    # The trailer ends in an RFC 5322 date, such as "Mon, 21 Dec 2026 12:00:00 +0000".
    if(NOT trailer MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "${changelog}: the newest entry's trailer has no date: ${trailer}")
    endif()
    set(day "${CMAKE_MATCH_1}")
    set(month_name "${CMAKE_MATCH_2}")
    set(year "${CMAKE_MATCH_3}")
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months "${month_name}" month_index)
    if(month_index EQUAL -1)
        message(FATAL_ERROR "${changelog}: no such month: ${month_name}")
    endif()
    math(EXPR month "${month_index} + 1")
    math(EXPR day "${day}")
    foreach(part IN ITEMS month day)
        if(${part} LESS 10)
            set(${part} "0${${part}}")
        endif()
    endforeach()
    set(${version_variable} "${version}" PARENT_SCOPE)
    set(${date_variable} "${year}-${month}-${day}" PARENT_SCOPE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
endfunction()
