# Writes the launcher's desktop entry during `cmake --install`, when the prefix is known. Exec
# names the installed executable by its absolute path, so the entry starts it whether or not the
# prefix's bin folder is on the desktop session's PATH.
#   In: QV_DESKTOP_TEMPLATE, QV_APP_ID, QV_EXECUTABLE, QV_DESKTOP_ENTRY and QV_DESKTOP_STAGED
#   (absolute paths; the entry is written to QV_DESKTOP_STAGED first).

# Exec takes the path as one quoted argument: inside the quotes a double quote, back quote or
# dollar sign is escaped with a backslash, then every backslash is doubled as the file's string
# escape. (CMake installs into no path with a backslash, so there is none to escape; a path with a
# percent sign is refused before anything is installed, in cmake/parts/install.cmake.)
if(QV_EXECUTABLE MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot name an executable whose path holds a line break: ${QV_EXECUTABLE}")
endif()
set(exec "${QV_EXECUTABLE}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
set(QV_DESKTOP_EXEC "\"${exec}\"")

file(READ "${QV_DESKTOP_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
# Installed like the binary and the icons, with a fixed mode rather than one that follows the
# installer's umask: anyone who may edit the entry chooses what it starts, and an entry that others
# cannot read is no entry for them.
file(WRITE "${QV_DESKTOP_STAGED}" "${entry}")
get_filename_component(folder "${QV_DESKTOP_ENTRY}" DIRECTORY)
get_filename_component(name "${QV_DESKTOP_ENTRY}" NAME)
file(INSTALL "${QV_DESKTOP_STAGED}" DESTINATION "${folder}" RENAME "${name}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
