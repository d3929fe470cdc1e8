# The checker's sources, for both builds: the mingw-w64 build makes the Windows
# checker of them, the host build the checker against the Win32 test layer.
# counter.cpp, the performance counter, the runner shares.
set(dravlet_counter_source ${CMAKE_CURRENT_LIST_DIR}/counter.cpp)
set(dravlet_sources
  ${CMAKE_CURRENT_LIST_DIR}/result_log.cpp ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sem_mutex.cpp ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wfmo_apc.cpp ${CMAKE_CURRENT_LIST_DIR}/xproc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timing.cpp ${CMAKE_CURRENT_LIST_DIR}/worker_protocol.cpp
  ${dravlet_counter_source})
