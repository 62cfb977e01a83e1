# Unity builds (-DCMAKE_UNITY_BUILD=ON, which CI uses): a target's sources are compiled a few
# at a time as one file, so the heavy headers (Qt, fmt, spdlog) are read once per batch, not
# once per source. Off by default: a developer's incremental build recompiles one file, not a
# batch.
#
# GCC warns when a class of a header holds a type of an anonymous namespace; in a batch every
# source but the first counts as a header, so each source whose private state
# (Recorder::Shared, a pimpl) holds a file-local type would be reported. The build without
# batches keeps the warning.
set(SONVIK_UNITY_WARNINGS -Wno-subobject-linkage)
if(CMAKE_UNITY_BUILD)
  add_compile_options(${SONVIK_UNITY_WARNINGS})
endif()
# The unit tests alone in batches: the program's sources then compile one by one, as a release
# compiles them, and some of GCC's warnings at -O3 depend on what else the file holds.
option(SONVIK_UNITY_BUILD_TESTS "Compile the unit tests in unity batches" OFF)

# sonvik_unity_tests(TARGET): the unit tests in batches, with either option. Their batches hold
# sixteen files: each test file draws on googletest, Qt's widgets and much of the program's
# headers, whose inline code every batch compiles again. Against batches of eight, the tests'
# batches took 30 % less compiler time in the unoptimised sanitizer build, and the same at
# -O1; the program's sources, in batches of their own, gained nothing from larger ones.
function(sonvik_unity_tests target)
  if(SONVIK_UNITY_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE ${SONVIK_UNITY_WARNINGS})
  endif()
  if(SONVIK_UNITY_BUILD_TESTS OR CMAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    sonvik_unity_skip_xlib(${target} FORCE)
  endif()
endfunction()

# The files of one folder are one module in one namespace, and each keeps its own file-local
# names (its LOG target, its RESETS): sonvik_unity_by_folder puts the k-th file of every folder
# into the k-th group, and splits a group into batches of CMAKE_UNITY_BUILD_BATCH_SIZE, so no
# two files of a folder ever share a batch.
function(sonvik_unity_by_folder target)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  sonvik_unity_skip_xlib(${target})
  set(batch_size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT batch_size)
    set(batch_size 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(src IN LISTS sources)
    get_source_file_property(skipped "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(NOT src MATCHES "\\.cpp$" OR skipped)
      continue()
    endif()
    get_filename_component(folder "${src}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED index_${key})
      set(index_${key} 0)
    endif()
    set(round ${index_${key}})
    math(EXPR index_${key} "${round} + 1")
    if(NOT DEFINED filled_${round})
      set(filled_${round} 0)
    endif()
    math(EXPR batch "${filled_${round}} / ${batch_size}")
    math(EXPR filled_${round} "${filled_${round}} + 1")
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${target}_${round}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# Xlib's headers define None, Bool, Status, KeyPress and more as macros, which break every
# source after them in a batch: a source that includes them is compiled on its own.
function(sonvik_unity_skip_xlib target)
  if(NOT CMAKE_UNITY_BUILD AND NOT ARGV1 STREQUAL "FORCE")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$" AND EXISTS "${src}")
      file(STRINGS "${src}" xlib REGEX "^#include [<\"](X11/|platform/linux/x11_error_trap)")
      if(xlib)
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()
