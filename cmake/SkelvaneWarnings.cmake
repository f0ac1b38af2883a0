# skelvane_strict_warnings(target...): the libraries kept free of shadowed names and
# of implicit narrowing conversions (sign changes between int and size_t stay allowed:
# the image and vector indices mix them everywhere on purpose, always in range).
# SKELVANE_WERROR turns every warning of these targets into an error. It is off for a
# plain build, so that a newer compiler with new warnings still builds the program, and
# on in CI (.ci/run), which pins the compiler the tree is kept clean for.
include_guard(GLOBAL)
option(SKELVANE_WERROR "Treat the warnings of the strict libraries as errors" OFF)

function(skelvane_strict_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wshadow -Wconversion -Wno-sign-conversion>)
    if(SKELVANE_WERROR)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    endif()
  endforeach()
endfunction()
