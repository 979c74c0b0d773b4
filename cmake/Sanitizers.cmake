# Sanitizer switches, applied to everything built in this tree (the library,
# tests, tools) so that instrumented and plain code are never mixed.
# KVN_SANITIZER_FLAGS: what code built outside the tree needs to link it.
set(KVN_SANITIZER_FLAGS "")
if(KVN_SANITIZE)
  set(KVN_SANITIZER_FLAGS -fsanitize=address,undefined)
  add_compile_options(${KVN_SANITIZER_FLAGS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(${KVN_SANITIZER_FLAGS})
endif()
if(KVN_TSAN)
  set(KVN_SANITIZER_FLAGS -fsanitize=thread)
  add_compile_options(${KVN_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${KVN_SANITIZER_FLAGS})
endif()
if(KVN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++ (Debian package 'clang')")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
