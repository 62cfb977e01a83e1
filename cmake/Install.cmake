# What `cmake --install <build> --prefix <prefix>` puts where, as a Linux user expects it:
#
#   bin/                          sonvik, sonvik-model-check, sonvik-update-helper
#   lib/sonvik/                   the speech recogniser's libraries (sherpa-onnx, onnxruntime),
#                                 private to the program: found through its run path only
#   share/sonvik/themes/          the theme sets (the program looks beside its bin folder)
#   share/applications/sonvik.desktop
#   share/icons/hicolor/<n>x<n>/apps/sonvik.png
#
# scripts/install-release.sh builds its self-updating layout from the same rules.
include(cmake/InstallRunPath.cmake)

sonvik_install_binaries(TARGETS sonvik sonvik-model-check sonvik-update-helper DESTINATION bin
  RUNPATH "$ORIGIN/../lib/sonvik")
# libonnxruntime.so stays beside libsherpa-onnx-c-api.so, which finds it through its own
# $ORIGIN run path.
install(FILES "${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so" "${SHERPA_ONNX_DIR}/libonnxruntime.so"
  DESTINATION lib/sonvik
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/themes/" DESTINATION share/sonvik/themes)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/desktop/icons/" DESTINATION share/icons)
install(CODE "set(SONVIK_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/desktop/sonvik.desktop.in\")")
install(SCRIPT cmake/InstallDesktopEntry.cmake)

# The build tree's programs (build/src/sonvik) find the themes the same way, in
# build/share/sonvik/themes, from whatever folder they are started: the source tree's own, so
# an edit there shows in a running program.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/share/sonvik")
file(CREATE_LINK "${CMAKE_SOURCE_DIR}/themes" "${CMAKE_BINARY_DIR}/share/sonvik/themes" SYMBOLIC)
