# Turns a set of files into a C++ source holding their bytes, so the programs carry the pages inside
# themselves. Any file added to the folder is picked up at the next configure (CONFIGURE_DEPENDS).
#
# kv_embed(target namespace BASE dir FILES files... [REPLACE name old new]...)
#   REPLACE: in the embedded copy of the file `name` (relative to BASE), replace the text `old`, which must
#   occur exactly once, by `new`. This is how build settings (the public relay origin, the public viewer
#   address) reach the compiled-in pages while the page sources keep working defaults. A rule for a file
#   that is not embedded is ignored; a rule whose text is missing fails the build.
function(kv_embed target namespace)
  cmake_parse_arguments(E "" "BASE" "FILES;REPLACE" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cc)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cmake)
  # Everything the script needs goes through one generated file: file lists and replacement texts may hold
  # characters (";", quotes) that do not survive a command line.
  set(text "set(NAMESPACE [==[${namespace}]==])\nset(BASE [==[${E_BASE}]==])\nset(FILES \"\")\nset(REPLACE_COUNT 0)\n")
  foreach(f IN LISTS E_FILES)
    string(APPEND text "list(APPEND FILES [==[${f}]==])\n")
  endforeach()
  list(LENGTH E_REPLACE n)
  math(EXPR rest "${n} % 3")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "kv_embed(${target}): REPLACE takes a file name, the old text and the new text")
  endif()
  set(i 0)
  set(k 0)
  while(i LESS n)
    list(GET E_REPLACE ${i} name)
    math(EXPR i "${i} + 1")
    list(GET E_REPLACE ${i} from)
    math(EXPR i "${i} + 1")
    list(GET E_REPLACE ${i} to)
    math(EXPR i "${i} + 1")
    if(from STREQUAL "")
      message(FATAL_ERROR "kv_embed(${target}): empty REPLACE text for ${name}")
    endif()
    string(APPEND text "set(REPLACE_${k}_FILE [==[${name}]==])\nset(REPLACE_${k}_FROM [==[${from}]==])\nset(REPLACE_${k}_TO [==[${to}]==])\n")
    math(EXPR k "${k} + 1")
  endwhile()
  string(APPEND text "set(REPLACE_COUNT ${k})\n")
  file(WRITE ${config}.tmp "${text}")
  file(COPY_FILE ${config}.tmp ${config} ONLY_IF_DIFFERENT)
  file(REMOVE ${config}.tmp)

  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DCONFIG=${config} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${config} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
