# Reference FITS files written and read back by cfitsio, an independent FITS
# library, so the program's reader is not only tested against its own writer.
pkg_check_modules(CFITSIO IMPORTED_TARGET cfitsio)
if(CFITSIO_FOUND)
  add_executable(fits_reference_tool ${CMAKE_CURRENT_LIST_DIR}/tools/FitsReferenceTool.cpp)
  target_link_libraries(fits_reference_tool PRIVATE PkgConfig::CFITSIO)
  if(TARGET test_imaging)
    add_dependencies(test_imaging fits_reference_tool)
    target_compile_definitions(test_imaging PRIVATE
      SKELVANE_FITS_REFERENCE_TOOL="$<TARGET_FILE:fits_reference_tool>")
  endif()
endif()
