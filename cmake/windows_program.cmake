# kit_windows_program(TARGET SUBSYSTEM windows|console [SYMBOLS]): the
# kit's way of building a Windows x86-64 program with no C runtime: its own
# entry point (mainCRTStartup), kernel32, user32 and ntdll alone, no heap,
# no support routine the compiler would call by itself, and the same file
# from the same sources on every builder. SYMBOLS keeps a copy with symbols,
# <name>.sym.exe, beside the shipped one, for the tests that name every call.
function(kit_windows_program target)
  cmake_parse_arguments(PARSE_ARGV 1 program "SYMBOLS" "SUBSYSTEM" "")
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Os
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    # No support routine the compiler would call by itself: no loop turned into
    # memset/memcpy, block moves inlined, no security cookie. Stack probes need
    # no flag: a frame past 4 KiB would call ___chkstk_ms, which is not linked.
    -ffreestanding -fno-tree-loop-distribute-patterns -minline-all-stringops
    -fno-stack-protector -fno-stack-check)
  target_link_options(${target} PRIVATE
    -nostdlib -nostartfiles
    -Wl,--entry,mainCRTStartup -Wl,--subsystem,${program_SUBSYSTEM}
    -Wl,--gc-sections -Wl,--no-insert-timestamp)
  # strip stamps the PE header with the time unless SOURCE_DATE_EPOCH says
  # otherwise: 0, as the linker leaves it, so that the same sources make the
  # same file (the reports name it by its SHA-256).
  set(keep "")
  if(program_SYMBOLS)
    set(keep COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.sym.exe)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    ${keep}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
