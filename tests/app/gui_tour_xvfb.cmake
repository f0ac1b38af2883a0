# The program's GUI tour and GUI snapshots in a real X server (Xvfb) of each
# screen size, with the font factors 1 and 1.5, when xvfb-run is there (and
# again under openbox when it is installed); the
# screenshots and reports land in the build folder under xvfb/. One X server at a time:
# xvfb-run -a picks its display by the lock files, which two starts at once can both take.
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN AND NOT SKELVANE_SANITIZE)
  foreach(screen 1280x720 1920x1080)
    add_test(NAME GuiTourUnderXvfb_${screen}
             COMMAND ${XVFB_RUN} -a -s "-screen 0 ${screen}x24"
                     $<TARGET_FILE:test_app> --gtest_filter=Screens/ProgramTour.*/${screen}_*)
    set_tests_properties(GuiTourUnderXvfb_${screen} PROPERTIES
      ENVIRONMENT "SKELVANE_GUI_PLATFORM=xcb;SKELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKELVANE_BINARY_DIR=${CMAKE_BINARY_DIR};SKELVANE_SHOTS_DIR=${CMAKE_BINARY_DIR}/xvfb"
      TIMEOUT 400 RESOURCE_LOCK xvfb_display)
  endforeach()
  # The same under a window manager, whose frame the windows must leave room for.
  find_program(OPENBOX openbox)
  if(OPENBOX)
    foreach(screen 1280x720 1920x1080)
      add_test(NAME GuiTourUnderXvfbOpenbox_${screen}
               COMMAND ${XVFB_RUN} -a -s "-screen 0 ${screen}x24"
                       $<TARGET_FILE:test_app> --gtest_filter=Screens/ProgramTour.*/${screen}_*)
      set_tests_properties(GuiTourUnderXvfbOpenbox_${screen} PROPERTIES
        ENVIRONMENT "SKELVANE_GUI_PLATFORM=xcb;SKELVANE_WINDOW_MANAGER=${OPENBOX};SKELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKELVANE_BINARY_DIR=${CMAKE_BINARY_DIR};SKELVANE_SHOTS_DIR=${CMAKE_BINARY_DIR}/xvfb-openbox"
        TIMEOUT 500 RESOURCE_LOCK xvfb_display)
    endforeach()
  endif()
endif()
