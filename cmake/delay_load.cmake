# kv_delay_load(target dll...): the target loads these system DLLs on first use instead of at process start.
#
# A DLL imported the ordinary way is loaded before the program's first instruction, and the loader looks for
# it beside the program first unless the system lists it as a known DLL. The program restricts every later
# DLL load to System32 at start-up; importing the DLLs it binds after that point through delay-load stubs
# lets the restriction cover them too, so a DLL dropped next to Korvelin.exe is never loaded. The stubs are
# made from MinGW's own import library (every function it lists) with dlltool; the CRT's delay-load helper
# loads the DLL at the first call.
function(kv_delay_load target)
  find_program(KV_NM ${KV_MINGW}-nm REQUIRED)
  find_program(KV_DLLTOOL ${KV_MINGW}-dlltool REQUIRED)
  set(out ${CMAKE_BINARY_DIR}/delay-load)
  file(MAKE_DIRECTORY ${out})
  foreach(name IN LISTS ARGN)
    set(delaylib ${out}/lib${name}_delay.a)
    if(NOT EXISTS ${delaylib})
      unset(import)
      find_file(import lib${name}.a PATHS ${CMAKE_FIND_ROOT_PATH}/lib NO_DEFAULT_PATH NO_CACHE REQUIRED)
      execute_process(COMMAND ${KV_NM} -g ${import} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "__imp_[A-Za-z0-9_@]+" imports "${symbols}")
      list(REMOVE_DUPLICATES imports)
      list(TRANSFORM imports REPLACE "^__imp_" "")
      list(JOIN imports "\n" exports)
      file(WRITE ${out}/${name}.def "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${KV_DLLTOOL} --input-def ${out}/${name}.def --dllname ${name}.dll
                              --output-delaylib ${delaylib} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    # Linked whole and ahead of everything, so every import of the DLL is already defined by a stub when
    # the linker reaches the ordinary import library, and nothing is taken from that.
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${delaylib} -Wl,--no-whole-archive")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${delaylib})
  endforeach()
endfunction()
