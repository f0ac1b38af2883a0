# The generator's FITS files are checked with cfitsio, an independent reader; the
# command-line tool is run by the tests.
pkg_check_modules(CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
target_link_libraries(test_synth PRIVATE PkgConfig::CFITSIO)
add_dependencies(test_synth synthpair)
