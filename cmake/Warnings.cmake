# Warning flags live here and nowhere else. Warnings stop the build only under
# PLOVA_WERROR (scripts/test.sh turns it on): a newer compiler's new warning,
# or an optimiser's false positive, must not leave a user without a binary.
option(PLOVA_WERROR "Treat compiler warnings as errors" OFF)
add_library(plova_warnings INTERFACE)
target_compile_options(plova_warnings INTERFACE -Wall -Wextra)
if(PLOVA_WERROR)
  target_compile_options(plova_warnings INTERFACE -Werror)
endif()

# Tests may use a looser set. g++ 12 reports false -Wrestrict inside
# std::string's operator+ when it inlines it at -O2 and above (GCC bug 105329);
# the test sources build many strings that way, the program's sources silence
# it at the line.
add_library(plova_test_warnings INTERFACE)
target_link_libraries(plova_test_warnings INTERFACE plova_warnings)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(plova_test_warnings INTERFACE -Wno-restrict)
endif()
