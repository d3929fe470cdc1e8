# The probes' program's sources, for both builds: its own groups and the
# checker's shared code (the result log, the counter, the worker protocol),
# built with the probes' catalogue header in place of the checker's.
set(probes_sources
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/waits.cpp ${CMAKE_CURRENT_LIST_DIR}/abandon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apc.cpp ${CMAKE_CURRENT_LIST_DIR}/timers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locks.cpp ${CMAKE_CURRENT_LIST_DIR}/address.cpp
  ${PROJECT_SOURCE_DIR}/dravlet/result_log.cpp ${PROJECT_SOURCE_DIR}/dravlet/worker_protocol.cpp
  ${dravlet_counter_source})
set(probes_include_dirs ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/dravlet)
