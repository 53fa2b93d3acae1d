# Writes the build record's values: the commit of the tree (40 hexadecimal digits; zeros outside a
# git checkout) and that commit's date in UTC, so two builds of one commit carry the same record.
find_package(Git QUIET)
set(COMMIT "")
set(DATE "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${TREE} rev-parse HEAD
                  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(COMMIT "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C ${TREE} show -s
                          --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                  OUTPUT_VARIABLE DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(DATE "")
  endif()
endif()
if(NOT COMMIT MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 COMMIT)
endif()
if(NOT DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+Z$")
  string(TIMESTAMP DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
configure_file(${TEMPLATE} ${OUT} @ONLY)
