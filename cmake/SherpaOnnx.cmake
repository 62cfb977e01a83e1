# The sherpa-onnx C API from the npm package that scripts/fetch-sherpa-onnx.sh unpacks.
# libonnxruntime.so must stay beside libsherpa-onnx-c-api.so: the latter finds it through
# its own $ORIGIN rpath.
set(SHERPA_ONNX_DIR "${CMAKE_SOURCE_DIR}/.deps/sherpa-onnx" CACHE PATH
    "Folder holding libsherpa-onnx-c-api.so and libonnxruntime.so")
if(NOT EXISTS "${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so")
  message(FATAL_ERROR "sherpa-onnx not found in ${SHERPA_ONNX_DIR}; run scripts/fetch-sherpa-onnx.sh")
endif()
add_library(sherpa_onnx_c SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so"
  IMPORTED_NO_SONAME FALSE)
# The program opens the library itself when the first model loads (dlopen searches the
# caller's run path), so the build tree's programs carry the folder in theirs.
list(APPEND CMAKE_BUILD_RPATH "${SHERPA_ONNX_DIR}")
