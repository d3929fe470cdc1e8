# What the kit's tests import: the test helpers here and the kit's shared
# package (kit/) at the top of the source tree.
set(kit_test_pythonpath "${CMAKE_CURRENT_LIST_DIR}:${PROJECT_SOURCE_DIR}")

# The labels that need the cross build's checker (and with it, mostly, Wine):
# a table added to both builds gives those cases to the cross build, the rest
# to the host build.
set(kit_cross_labels wine matrix containers)

# The tests that take turns with a Wine's prefix in the user's cache are the
# cross build's longest chains (five minutes on the system's Wine, four and
# more on the stand-in's): given these costs, CTest starts one of them, the
# costliest first, whenever their prefix is free, so neither chain waits for
# a slot behind tests that could run beside it.
set(kit_cost_system_wine_chain 150)
set(kit_cost_stand_in_chain 140)

# add_case_table(SCRIPT PREFIX [FOR host|cross] OPTIONS...): one CTest test per
# case of a Python case table, labelled with what the case needs (its tier).
# The script lists its cases with --list, "name:label,label;...", and runs one
# with
#   SCRIPT OPTIONS... CASE
# It exits 77 when a case cannot run here (skipped). FOR host takes only the
# cases that need none of kit_cross_labels, FOR cross only those that need
# one. Sets table_tests in the caller's scope to the names of the cases taken.
function(add_case_table script prefix)
  cmake_parse_arguments(PARSE_ARGV 2 table "" "FOR" "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${kit_test_pythonpath}
                          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} --list
                  OUTPUT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set(taken "")
  foreach(entry IN LISTS listed)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 case)
    list(GET parts 1 labels)
    string(REPLACE "," ";" labels "${labels}")
    set(cross FALSE)
    foreach(label IN LISTS labels)
      if(label IN_LIST kit_cross_labels)
        set(cross TRUE)
      endif()
    endforeach()
    if((table_FOR STREQUAL "host" AND cross) OR (table_FOR STREQUAL "cross" AND NOT cross))
      continue()
    endif()
    add_test(NAME ${prefix}.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${table_UNPARSED_ARGUMENTS} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${labels}"
                         ENVIRONMENT PYTHONPATH=${kit_test_pythonpath})
    list(APPEND taken ${case})
  endforeach()
  set(table_tests ${taken} PARENT_SCOPE)
endfunction()
