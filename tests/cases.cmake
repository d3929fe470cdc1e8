# What the kit's tests import: the test helpers here and the kit's shared
# package (kit/) at the top of the source tree.
set(kit_test_pythonpath "${CMAKE_CURRENT_LIST_DIR}:${PROJECT_SOURCE_DIR}")

# add_case_table(SCRIPT PREFIX OPTIONS...): one CTest test per case of a Python
# case table. The script lists its cases with --list and runs one with
#   SCRIPT OPTIONS... CASE
# It exits 77 when a case cannot run here (skipped). Sets table_tests in the
# caller's scope to the names of the cases.
function(add_case_table script prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${kit_test_pythonpath}
                          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} --list
                  OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  foreach(case IN LISTS cases)
    add_test(NAME ${prefix}.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${ARGN} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES SKIP_RETURN_CODE 77
                         ENVIRONMENT PYTHONPATH=${kit_test_pythonpath})
  endforeach()
  set(table_tests ${cases} PARENT_SCOPE)
endfunction()
