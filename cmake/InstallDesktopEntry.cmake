# Writes the desktop entry from its template with Exec naming <prefix>/bin/sonvik by its
# absolute path, so the menu starts that copy whether or not its folder is on PATH. Run by
# `cmake --install` (install(SCRIPT)), and by scripts/install-release.sh with `cmake -P`:
#   SONVIK_DESKTOP_TEMPLATE  the template (desktop/sonvik.desktop.in)
#   SONVIK_DESKTOP_DIR       where it goes; <prefix>/share/applications when not set
# Written straight to its place (under DESTDIR when that is set), never through a file of
# the build tree that two installs at once would share.
set(program "${CMAKE_INSTALL_PREFIX}/bin/sonvik")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character, which a desktop entry cannot name")
endif()
# One Exec argument in double quotes: inside them a backslash escapes the quote, the backquote,
# the dollar and itself; the value as a whole is a desktop-entry string, which doubles every
# backslash once more. Percent signs are field codes unless doubled.
string(REPLACE "\\" "\\\\" arg "${program}")
string(REPLACE "\"" "\\\"" arg "${arg}")
string(REPLACE "`" "\\`" arg "${arg}")
string(REPLACE "$" "\\$" arg "${arg}")
string(REPLACE "\\" "\\\\" SONVIK_DESKTOP_EXEC "\"${arg}\"")
string(REPLACE "%" "%%" SONVIK_DESKTOP_EXEC "${SONVIK_DESKTOP_EXEC}")
if(NOT SONVIK_DESKTOP_DIR)
  set(SONVIK_DESKTOP_DIR "${CMAKE_INSTALL_PREFIX}/share/applications")
endif()
set(entry "${SONVIK_DESKTOP_DIR}/sonvik.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${entry}")
configure_file("${SONVIK_DESKTOP_TEMPLATE}" "$ENV{DESTDIR}${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
