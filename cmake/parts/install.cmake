# Installing the launcher as a desktop application (`cmake --install build [--prefix DIR]`):
#   bin/quorvanta-launcher                               the product launcher, nothing else
#   share/applications/<QUORVANTA_APP_ID>.desktop        its desktop entry
#   share/icons/hicolor/<N>x<N>/apps/<QUORVANTA_APP_ID>.png   its icon, drawn like the window icon
# The window's class is the application identifier (src/shell/shell.cpp), so that a task bar
# matches the running window with this entry, its name and its icon.
include(GNUInstallDirs)

# The launcher updates itself by replacing its executable in place, which a per-user install
# allows: without a prefix of the user's choice, install under ~/.local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND NOT "$ENV{HOME}" STREQUAL "")
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix" FORCE)
endif()

# The icon theme's sizes, drawn at build time by the script that draws the window icon.
set(QV_ICON_THEME_DIR "${CMAKE_BINARY_DIR}/generated/icon-theme")
set(QV_ICON_THEME_STAMP "${CMAKE_BINARY_DIR}/generated/icon-theme.stamp")
add_custom_command(
  OUTPUT "${QV_ICON_THEME_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${QV_ICON_THEME_DIR}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/src/shell/icon/draw_icon.py" --png-dir "${QV_ICON_THEME_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${QV_ICON_THEME_STAMP}"
  DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/icon/draw_icon.py"
  COMMENT "Drawing the launcher icon for the icon theme"
  VERBATIM)
add_custom_target(quorvanta_icon_theme ALL DEPENDS "${QV_ICON_THEME_STAMP}")

# The launcher target is defined by a part included after this one.
function(qv_install_launcher)
  # The desktop checks the first word of the entry's Exec line before it expands field codes, so
  # an executable path with a percent sign gives an entry that never starts the launcher. Such a
  # prefix is refused before anything is installed.
  install(CODE "
    if(\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" MATCHES \"%\")
      message(FATAL_ERROR \"Cannot install into \${CMAKE_INSTALL_PREFIX}: its path holds a percent sign (%), \"
                          \"and the desktop could not start the launcher from its menu entry there. \"
                          \"Choose another prefix.\")
    endif()")
  install(TARGETS quorvanta-launcher RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  # The entry is written at install time, when the prefix of its Exec line is known.
  install(CODE "
    set(QV_DESKTOP_TEMPLATE [[${CMAKE_SOURCE_DIR}/src/shell/desktop/launcher.desktop.in]])
    set(QV_DESKTOP_STAGED [[${CMAKE_BINARY_DIR}/generated/desktop/${QUORVANTA_APP_ID}.desktop]])
    set(QV_APP_ID [[${QUORVANTA_APP_ID}]])
    set(QV_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvanta-launcher\")
    set(QV_DESKTOP_ENTRY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${QUORVANTA_APP_ID}.desktop\")
    include([[${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake]])")
  install(CODE "
    file(GLOB QV_ICON_FILES [[${QV_ICON_THEME_DIR}/*.png]])
    if(NOT QV_ICON_FILES)
      message(FATAL_ERROR \"The launcher's icons are not built: build before installing.\")
    endif()
    foreach(QV_ICON_FILE IN LISTS QV_ICON_FILES)
      get_filename_component(QV_ICON_SIZE \"\${QV_ICON_FILE}\" NAME_WE)
      file(INSTALL \"\${QV_ICON_FILE}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/\${QV_ICON_SIZE}x\${QV_ICON_SIZE}/apps\"
           RENAME [[${QUORVANTA_APP_ID}.png]])
    endforeach()")
endfunction()
cmake_language(DEFER CALL qv_install_launcher)

if(QUORVANTA_TESTS)
  enable_testing()
  # Installs the built launcher into a temporary prefix and checks the result on a virtual display.
  add_test(NAME install_desktop_application
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh"
            bash "${CMAKE_SOURCE_DIR}/tests/install/test_install.sh"
            "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}" "${QUORVANTA_APP_ID}")
  set_tests_properties(install_desktop_application PROPERTIES TIMEOUT 400)
endif()
