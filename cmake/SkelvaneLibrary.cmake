# skelvane_folder_library(NAME folder-target LINKS deps...)
# Builds every .cpp of the calling folder into one static library and records it.
function(skelvane_folder_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  set(SKELVANE_LIBS ${SKELVANE_LIBS} ${name} CACHE INTERNAL "")
endfunction()
