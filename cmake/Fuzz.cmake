# Fuzzing build: -DSONVIK_FUZZ=ON with clang (16 or later; scripts/install-deps.sh --with-fuzz
# installs it) builds every target of tests/fuzz as a libFuzzer program, with the project's
# code instrumented for coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DSONVIK_FUZZ=ON
#   cmake --build build-fuzz --target fuzz_targets
#   build-fuzz/tests/fuzz/fuzz_wav -max_total_time=600 tests/fuzz/wav/seeds
#
# The normal build compiles the same targets with a plain driver instead, which the tests run
# over every seed and every crash kept (see tests/fuzz/CMakeLists.txt).
option(SONVIK_FUZZ "Build the fuzz targets for libFuzzer (clang), with the sanitizers" OFF)
if(NOT SONVIK_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "SONVIK_FUZZ needs clang 16 or later (scripts/install-deps.sh --with-fuzz); "
                      "this is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(SONVIK_BUILD_TESTS)
  message(FATAL_ERROR "SONVIK_FUZZ is a build of its own: configure it with -DSONVIK_BUILD_TESTS=OFF")
endif()
# libstdc++ offers std::expected only to a compiler that announces C++20 concepts in full;
# clang before 19 implements what <expected> needs but announces an older revision. It also
# leaves sized deallocation (C++14, on in GCC) off unless asked.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
                      -fsized-deallocation)
endif()
# Every finding ends the run, so libFuzzer keeps its input.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
