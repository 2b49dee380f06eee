# Windows builds: the plug-in DLL (the product in the 32-bit build) and, in
# both builds, the test program that loads it under Wine (the 32-bit Wine for
# the 32-bit DLL, wine64 for the x86-64 one).
#
# The DLL has no C runtime start-up: DllMain is its entry point and the C
# library is used only for what the compiler may call on its own. Its imports
# are therefore system DLLs only.
# The DLL and the programs that load it sit side by side.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

enable_language(RC)

# comctl32 by ordinal: MinGW's import library would import these by name.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(COMCTL32_DEF ${CMAKE_SOURCE_DIR}/options/comctl32-i686.def)
else()
  set(COMCTL32_DEF ${CMAKE_SOURCE_DIR}/options/comctl32-x86_64.def)
endif()
set(COMCTL32_IMPORTS ${CMAKE_BINARY_DIR}/lib/libcomctl32_ordinals.a)
# dlltool names the library's symbols after the output path as given, and
# those names stay in the DLL's symbol table: it is given the bare file name,
# so that the DLL does not depend on where the build folder is.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
add_custom_command(OUTPUT ${COMCTL32_IMPORTS}
  COMMAND ${CMAKE_DLLTOOL} -d ${COMCTL32_DEF} -l libcomctl32_ordinals.a
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  DEPENDS ${COMCTL32_DEF}
  COMMENT "comctl32 import library by ordinal")
add_custom_target(comctl32_ordinals DEPENDS ${COMCTL32_IMPORTS})

# The version resource: the project's version and LICENSE's copyright line.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE ROUNDCORNER_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
configure_file(${CMAKE_SOURCE_DIR}/resources/version.rc.in ${CMAKE_BINARY_DIR}/resources/version.rc @ONLY)

# The options dialog and its template exist only here: the native build has
# no windowing.
add_library(roundcorner SHARED ${PLUGIN_SOURCES} plugin/dll_main.cpp plugin/exports.def
  options/options.cpp resources/roundcorner.rc ${CMAKE_BINARY_DIR}/resources/version.rc)
set_target_properties(roundcorner PROPERTIES PREFIX "" OUTPUT_NAME roundcorner)
target_compile_options(roundcorner PRIVATE -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(DLL_ENTRY _DllMain@12)
else()
  set(DLL_ENTRY DllMain)
endif()
target_link_options(roundcorner PRIVATE -nostdlib -Wl,--entry,${DLL_ENTRY} -Wl,--enable-stdcall-fixup)
# One commit builds one DLL, byte for byte, wherever the tree and the build
# folder are: no link time in the headers (ld stamps them by default), no
# folder names in the code (__FILE__, debug info).
target_link_options(roundcorner PRIVATE -Wl,--no-insert-timestamp)
target_compile_options(roundcorner PRIVATE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
add_dependencies(roundcorner comctl32_ordinals)
target_link_libraries(roundcorner PRIVATE ${COMCTL32_IMPORTS} kernel32 user32 gdi32 comdlg32 msvcrt gcc)

add_subdirectory(tests/windows)
