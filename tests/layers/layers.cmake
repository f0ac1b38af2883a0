# The build refuses an upward include. For every library compiled against an
# include view, and for every folder above it, a probe source that includes a
# header of that folder is built exactly like a source of the library (same
# view, same link interface); the test passes when the compiler says that the
# header is not found. The probes are no part of the normal build.
get_property(view_targets GLOBAL PROPERTY SKELVANE_VIEW_TARGETS)
set(layer_folders imaging compute roddier presentation diffraction analyses app gpu synth)
set(probe_dir ${CMAKE_BINARY_DIR}/layer-probes)
foreach(target ${view_targets})
  get_property(folder TARGET ${target} PROPERTY SKELVANE_FOLDER)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "LIBRARY$")
    continue()  # the program is held to the view of its library's folder already
  endif()
  foreach(above ${layer_folders})
    if(above IN_LIST SKELVANE_SEES_${folder} OR NOT EXISTS ${CMAKE_SOURCE_DIR}/${above})
      continue()
    endif()
    # One header of the folder above (the GPU libraries' own code lies in gpu/core).
    if(above STREQUAL "gpu")
      file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/gpu/core/*.h)
    else()
      file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${above}/*.h)
    endif()
    list(SORT headers)
    list(GET headers 0 header)
    set(probe probe_${target}_includes_${above})
    file(CONFIGURE OUTPUT ${probe_dir}/${probe}.cpp CONTENT "#include \"${header}\"\n")
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${probe_dir}/${probe}.cpp)
    target_link_libraries(${probe} PRIVATE ${target})
    # Not the source root this folder of tests sees: the include path of a library.
    set_property(TARGET ${probe} PROPERTY INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
    skelvane_use_folder_view(${probe} ${folder})
    string(REGEX REPLACE "^sk_" "" short ${target})
    add_test(NAME IncludeLayers.${short}_refuses_${above}
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
    string(REPLACE "." "\\." header_re ${header})
    # Building in the same tree: one probe at a time.
    set_tests_properties(IncludeLayers.${short}_refuses_${above} PROPERTIES
      PASS_REGULAR_EXPRESSION "${header_re}: No such file or directory" RESOURCE_LOCK skelvane_build_tree)
  endforeach()
endforeach()

# No Qt below the presentation: the numerical libraries are compiled without
# Qt's headers, so that a Qt include there does not compile either (a probe
# per library, built like its sources; it passes when the header is not found).
foreach(target sk_imaging sk_compute sk_roddier sk_diffraction)
  if(NOT TARGET ${target})
    continue()
  endif()
  get_property(folder TARGET ${target} PROPERTY SKELVANE_FOLDER)
  set(probe probe_${target}_includes_qt)
  file(CONFIGURE OUTPUT ${probe_dir}/${probe}.cpp CONTENT "#include <QImage>\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${probe_dir}/${probe}.cpp)
  target_link_libraries(${probe} PRIVATE ${target})
  set_property(TARGET ${probe} PROPERTY INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
  skelvane_use_folder_view(${probe} ${folder})
  string(REGEX REPLACE "^sk_" "" short ${target})
  add_test(NAME IncludeLayers.${short}_refuses_qt COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  set_tests_properties(IncludeLayers.${short}_refuses_qt PROPERTIES
    PASS_REGULAR_EXPRESSION "QImage: No such file or directory" RESOURCE_LOCK skelvane_build_tree)
endforeach()

# The figures script finds no upward include (also none written as a relative
# path, which no include view can refuse) and no circle across folders.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME IncludeLayers.figures_find_no_upward_include
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/architecture-figures --check --root ${CMAKE_SOURCE_DIR})
  # The globals count over a fixture whose comments say what must be counted.
  add_test(NAME IncludeLayers.figures_count_every_namespace_scope_mutable
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/architecture-figures
                   --root ${CMAKE_CURRENT_LIST_DIR}/globals-fixture)
  set_tests_properties(IncludeLayers.figures_count_every_namespace_scope_mutable PROPERTIES
                       PASS_REGULAR_EXPRESSION "mutable variables of the program: 12\n")
endif()

# The house style, checked on every tracked source (scripts/install-deps installs the pinned
# clang-format; a machine without it or outside a git checkout has nothing to check against).
find_program(SKELVANE_CLANG_FORMAT clang-format-14)
find_package(Git QUIET)
if(SKELVANE_CLANG_FORMAT AND GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  add_test(NAME HouseRules.every_source_in_the_house_style COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-format)
  set_tests_properties(HouseRules.every_source_in_the_house_style PROPERTIES
                       ENVIRONMENT CLANG_FORMAT=${SKELVANE_CLANG_FORMAT})
endif()
