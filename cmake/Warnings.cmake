# Warning flags live here and nowhere else. Warnings stop the build only under
# PLOVA_WERROR (scripts/test.sh turns it on): a newer compiler's new warning,
# or an optimiser's false positive, must not leave a user without a binary.
option(PLOVA_WERROR "Treat compiler warnings as errors" OFF)
add_library(plova_warnings INTERFACE)
target_compile_options(plova_warnings INTERFACE -Wall -Wextra)
if(PLOVA_WERROR)
  target_compile_options(plova_warnings INTERFACE -Werror)
endif()
