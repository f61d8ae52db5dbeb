# The version has one source, project(VERSION). packaging/changelog, the
# Debian changelog of this native package, must open with an entry for it, so
# a new version cannot be built without one.
#
# Sets QUORVEL_CHANGELOG (its path) and QUORVEL_RELEASE_EPOCH (the time of
# that entry, in seconds since 1970), which dates the manual pages.
set(QUORVEL_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL_CHANGELOG})

file(STRINGS ${QUORVEL_CHANGELOG} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: first line is not an entry of ${PROJECT_NAME}: ${changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: the top entry is version ${CMAKE_MATCH_1}, the project "
                      "version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()

file(STRINGS ${QUORVEL_CHANGELOG} changelog_trailers REGEX "^ -- .*>  ")
list(GET changelog_trailers 0 changelog_trailer)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${changelog_trailer}")
execute_process(COMMAND date "--date=${changelog_date}" +%s
                OUTPUT_VARIABLE QUORVEL_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0)
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: cannot read the date of the top entry: ${changelog_date}")
endif()
