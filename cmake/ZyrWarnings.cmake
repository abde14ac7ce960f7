# Warning flags as an interface target; every project target links it.
add_library(zyr_warnings INTERFACE)
target_compile_options(zyr_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                            -Wold-style-cast -Wcast-align -Woverloaded-virtual
                            -Wconversion -Wsign-conversion -Wnull-dereference
                            -Wformat=2 -Wimplicit-fallthrough>
  $<$<BOOL:${ZYR_WERROR}>:-Werror>)
