include(${CMAKE_CURRENT_LIST_DIR}/SkelvaneLayers.cmake)

# skelvane_folder_view(folder out-variable)
# Makes the include view of a folder: a directory of the build tree holding one
# link per folder the folder may include (cmake/SkelvaneLayers.cmake), each to
# that source folder. Compiled against its view, a file writes its includes
# from the source root ("roddier/RoddierTypes.h") and an include of a folder
# above it is not found.
function(skelvane_folder_view folder out)
  if(NOT DEFINED SKELVANE_SEES_${folder})
    message(FATAL_ERROR "cmake/SkelvaneLayers.cmake gives no layer for the folder ${folder}")
  endif()
  set(view ${CMAKE_BINARY_DIR}/include-views/${folder})
  file(MAKE_DIRECTORY ${view})
  # Links of folders it may no longer see go (only the links: never their targets).
  file(GLOB entries RELATIVE ${view} ${view}/*)
  foreach(entry ${entries})
    if(NOT entry IN_LIST SKELVANE_SEES_${folder})
      file(REMOVE ${view}/${entry})
    endif()
  endforeach()
  foreach(seen ${SKELVANE_SEES_${folder}})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${seen})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${seen} ${view}/${seen} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${view} PARENT_SCOPE)
endfunction()

# skelvane_use_folder_view(target folder): compiles Target against the view of Folder.
function(skelvane_use_folder_view target folder)
  skelvane_folder_view(${folder} view)
  target_include_directories(${target} PRIVATE ${view})
  set_property(GLOBAL APPEND PROPERTY SKELVANE_VIEW_TARGETS ${target})
  set_property(TARGET ${target} PROPERTY SKELVANE_FOLDER ${folder})
endfunction()

# skelvane_folder_library(NAME folder-target LINKS deps...)
# Builds every .cpp of the calling folder into one static library, compiled
# against the folder's include view, and records it.
function(skelvane_folder_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  skelvane_use_folder_view(${name} ${folder})
  set(SKELVANE_LIBS ${SKELVANE_LIBS} ${name} CACHE INTERNAL "")
endfunction()
