# Warning flags live here and nowhere else.
add_library(plova_warnings INTERFACE)
target_compile_options(plova_warnings INTERFACE -Wall -Wextra -Werror)
