# ASan + UBSan for every target of the project (compile and link), selected by ZYR_SANITIZE.
add_library(zyr_sanitize INTERFACE)
if(ZYR_SANITIZE)
  set(_zyr_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_zyr_san})
  add_link_options(-fsanitize=address,undefined)
endif()
