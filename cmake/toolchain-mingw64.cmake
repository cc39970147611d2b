# Cross build for 64-bit Windows with MinGW-w64 (posix thread model: the win32 model lacks std::mutex and
# std::thread). Programs link statically so they import system DLLs only. Test programs run under Wine
# through tools/wine-run.sh, which keeps one Wine prefix per build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast objects built without optimisation exceed the PE/COFF section limit, so even debug builds optimise.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The Boost headers are architecture independent. The cross compiler must not see the rest of /usr/include,
# so it gets a private folder holding only a link to them.
set(KV_BOOST_INCLUDE "${CMAKE_BINARY_DIR}/boost-include")
if(NOT EXISTS "${KV_BOOST_INCLUDE}/boost")
  file(MAKE_DIRECTORY "${KV_BOOST_INCLUDE}")
  file(CREATE_LINK /usr/include/boost "${KV_BOOST_INCLUDE}/boost" SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${KV_BOOST_INCLUDE}" CACHE PATH "Boost headers for the cross build")

# GoogleTest has no MinGW build on this system: the project builds it from these sources.
set(KORVELIN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

get_filename_component(KV_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh" ABSOLUTE)
# --crash-fails: a test program that dies of an unhandled exception fails, whatever status Wine ends it with.
set(CMAKE_CROSSCOMPILING_EMULATOR "${KV_WINE_RUN};--prefix=${CMAKE_BINARY_DIR}/wine;--crash-fails")
