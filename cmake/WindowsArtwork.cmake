# The window's pictures as resources of a Windows program. kexartwork draws them as an icon
# file and bitmaps; it is a build tool, so it is compiled for this machine rather than for
# Windows, straight from its one source file (it needs the machine's zlib).
find_program(KEX_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)

set(KEX_WINDOWS_ART_DIR ${PROJECT_BINARY_DIR}/artwork)
set(_kex_art_tool ${PROJECT_BINARY_DIR}/host/kexartwork)
set(KEX_WINDOWS_ART_FILES ${KEX_WINDOWS_ART_DIR}/icon_101.ico)
foreach(id RANGE 102 115)
  list(APPEND KEX_WINDOWS_ART_FILES ${KEX_WINDOWS_ART_DIR}/bitmap_${id}.bmp)
endforeach()

add_custom_command(
  OUTPUT ${_kex_art_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/host
  COMMAND ${KEX_HOST_CXX} -std=c++20 -O2 ${PROJECT_SOURCE_DIR}/tools/ui_artwork/main.cpp -lz -o ${_kex_art_tool}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/ui_artwork/main.cpp
  COMMENT "Building kexartwork for this machine")
add_custom_command(
  OUTPUT ${KEX_WINDOWS_ART_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEX_WINDOWS_ART_DIR}
  COMMAND ${_kex_art_tool} --windows ${KEX_WINDOWS_ART_DIR}
  DEPENDS ${_kex_art_tool}
  COMMENT "Drawing the window artwork")
add_custom_target(kex_windows_artwork DEPENDS ${KEX_WINDOWS_ART_FILES})

# Embeds icon 101 and bitmaps 102 to 115 into target's resources.
function(kex_add_windows_artwork target)
  set(rc ${PROJECT_SOURCE_DIR}/src/ui/win32/artwork.rc)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${KEX_WINDOWS_ART_DIR})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${KEX_WINDOWS_ART_FILES}")
  add_dependencies(${target} kex_windows_artwork)
endfunction()
