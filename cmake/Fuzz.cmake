# Fuzz targets (tests/fuzz) with clang's libFuzzer, AddressSanitizer and UBSan: configure a
# build folder of its own (build-fuzz/, see scripts/fuzz) with -DVELMAR_FUZZ=ON and clang-14. Without
# it the same targets are built as plain programs that run their seeds, each a test of the suite.
option(VELMAR_FUZZ "Build the fuzz targets of the outside-input readers (clang + libFuzzer)" OFF)

if(VELMAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMAR_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)")
  endif()
  # Every library is instrumented for coverage and the sanitizers; only the targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang-14 and libstdc++ 12: asio does not detect the coroutine support by itself.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
