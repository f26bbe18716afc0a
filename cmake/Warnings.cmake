add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wnon-virtual-dtor -Wold-style-cast
  $<$<BOOL:${KAVREL_WERROR}>:-Werror>)
