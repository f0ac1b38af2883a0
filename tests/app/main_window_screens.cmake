# Screenshots of the main window with a result on every tab, in a real X server
# (Xvfb, 1920 x 1080) when xvfb-run is there; the PNGs land in the build folder.
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN AND NOT SKELVANE_SANITIZE)
  add_test(NAME MainWindowScreenshotsUnderXvfb
           COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:test_app> --gtest_filter=MainWindowTest.PairFromFitsFilesToTheResultViews)
  set_tests_properties(MainWindowScreenshotsUnderXvfb PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;SKELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKELVANE_BINARY_DIR=${CMAKE_BINARY_DIR}/xvfb"
    TIMEOUT 300 RESOURCE_LOCK xvfb_display)
endif()
