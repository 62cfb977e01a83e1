# Installs programs of this build with the run path they need once installed.
#
# install(TARGETS) would have CMake rewrite the build tree's run path in the installed copy,
# and to keep room for that CMake ends the build tree's run path with an empty element, which
# the loader reads as the working directory: a library planted in the folder the program is
# started from would be loaded. Copying the file and setting its run path at install time
# keeps both run paths free of empty and relative elements.
#
#   sonvik_install_binaries(TARGETS program... DESTINATION dir [RUNPATH path])
#
# RUNPATH is written as given ($ORIGIN-based); without it the installed copy has none.
function(sonvik_install_binaries)
  cmake_parse_arguments(arg "" "DESTINATION;RUNPATH" "TARGETS" ${ARGN})
  foreach(target IN LISTS arg_TARGETS)
    install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION "${arg_DESTINATION}")
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
    if(arg_RUNPATH)
      install(CODE "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${arg_RUNPATH}\")")
    else()
      install(CODE "file(RPATH_REMOVE FILE \"${installed}\")")
    endif()
  endforeach()
endfunction()
