# Writes the launcher's desktop entry during `cmake --install`, when the prefix is known. Exec
# names the installed executable by its absolute path, so the entry starts it whether or not the
# prefix's bin folder is on the desktop session's PATH.
#   In: QV_DESKTOP_TEMPLATE, QV_APP_ID, QV_EXECUTABLE and QV_DESKTOP_ENTRY (absolute paths).

# Exec takes the path as one quoted argument: inside the quotes a double quote, back quote or
# dollar sign is escaped with a backslash, then every backslash is doubled as the file's string
# escape, and a percent sign is doubled so that it is no field code. (CMake installs into no path
# with a backslash, so there is none to escape.)
if(QV_EXECUTABLE MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot name an executable whose path holds a line break: ${QV_EXECUTABLE}")
endif()
set(exec "${QV_EXECUTABLE}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QV_DESKTOP_EXEC "\"${exec}\"")

file(READ "${QV_DESKTOP_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
set(destination "$ENV{DESTDIR}${QV_DESKTOP_ENTRY}")
message(STATUS "Installing: ${destination}")
file(WRITE "${destination}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
