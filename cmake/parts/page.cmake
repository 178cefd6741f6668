# The embedded page: bundles the script and the style sheet, copies the fonts and draws the images
# and the click sound into ${CMAKE_BINARY_DIR}/ui/ (index.html and assets/), the folder from which
# the shell's asset table is generated.
# The Node.js that package-lock.json pins (an npm package that ships the binary), so that the page is
# built and tested with one Node.js everywhere, however old the machine's own is; the machine's node
# where that package does not exist for the processor.
find_program(QV_NODE node PATHS "${CMAKE_SOURCE_DIR}/node_modules/.bin" NO_DEFAULT_PATH)
find_program(QV_NODE node REQUIRED)

set(QV_PAGE_NAMES
  index.html
  assets/index-D2XfMK_N.js
  assets/index-N64pmO37.css
  assets/IBMPlexSans_400Regular-rHdpeWlo.ttf
  assets/IBMPlexSans_700Bold-DfEv2__I.ttf
  assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf
  assets/DMMono_400Regular-CHcedrof.ttf
  assets/lockup-light-Chmj3xRE.png
  assets/default-pilot-y7irFzhZ.jpg
  assets/display_click-DhHY94WH.wav)

file(GLOB QV_PAGE_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/ui/index.html"
  "${CMAKE_SOURCE_DIR}/ui/src/*.js"
  "${CMAKE_SOURCE_DIR}/ui/src/*/*.js"
  "${CMAKE_SOURCE_DIR}/ui/styles/*.css"
  "${CMAKE_SOURCE_DIR}/ui/tools/*.mjs")

# Builds the page for the service host `origin` into `dir`, as the target `target`. With a fourth
# argument (and an empty `origin`), the page reads its service origin at run time from the global
# of that name instead.
function(qv_build_page target dir origin)
  set(origin_global "")
  set(built_for "${origin}")
  if(ARGC GREATER 3)
    set(origin_global "${ARGV3}")
    set(built_for "the service origin in ${origin_global}")
  endif()
  set(files "")
  foreach(name IN LISTS QV_PAGE_NAMES)
    list(APPEND files "${dir}/${name}")
  endforeach()
  add_custom_command(
    OUTPUT ${files}
    COMMAND "${CMAKE_COMMAND}" -E env "QV_SERVICE_ORIGIN=${origin}" "QV_SERVICE_ORIGIN_GLOBAL=${origin_global}"
            "${QV_NODE}" "${CMAKE_SOURCE_DIR}/ui/tools/build-page.mjs" "${dir}"
            "${CMAKE_BINARY_DIR}/generated/game-settings-schema.js"
    DEPENDS ${QV_PAGE_SOURCES} "${CMAKE_SOURCE_DIR}/package-lock.json"
            "${CMAKE_BINARY_DIR}/generated/game-settings-schema.js"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Building the launcher page for ${built_for}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${files})
endfunction()

set(QV_PAGE_DIR "${CMAKE_BINARY_DIR}/ui")
qv_build_page(quorvanta_page "${QV_PAGE_DIR}" "${QUORVANTA_SERVICE_ORIGIN}")

if(QUORVANTA_TESTS)
  enable_testing()
  set(QV_PAGE_TEST_ENV
    "QV_PAGE_DIR=${QV_PAGE_DIR}"
    "QV_SETTINGS_SCHEMA=${CMAKE_BINARY_DIR}/generated/game-settings-schema.js"
    "QV_PAGE_POLICY=${CMAKE_SOURCE_DIR}/ui/content-security-policy.txt"
    "QV_SERVICE_ORIGIN=${QUORVANTA_SERVICE_ORIGIN}"
    "QV_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/page"
    "QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/node_modules")
  # The page's pure logic, and the page itself in Debian's Chromium through playwright-core.
  add_test(NAME page_logic
    COMMAND "${QV_NODE}" --test --test-reporter=tap "${CMAKE_SOURCE_DIR}/tests/page/logic.test.mjs"
            "${CMAKE_SOURCE_DIR}/tests/page/build.test.mjs"
            "${CMAKE_SOURCE_DIR}/tests/page/imports.test.mjs"
            "${CMAKE_SOURCE_DIR}/tests/page/settings.test.mjs"
            "${CMAKE_SOURCE_DIR}/tests/page/news.test.mjs"
            "${CMAKE_SOURCE_DIR}/tests/page/release-notes.test.mjs")
  # The browser tests wait on what the page does, never on a fixed time; a test that hangs is
  # ended by its own budget of five minutes, generous for a loaded machine. The files are named:
  # newer test runners take patterns, not a folder.
  file(GLOB QV_PAGE_BROWSER_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/page/browser/*.test.mjs")
  add_test(NAME page_browser
    COMMAND "${QV_NODE}" --test --test-reporter=tap --test-concurrency=4 --test-timeout=300000
            ${QV_PAGE_BROWSER_TESTS})
  set_tests_properties(page_logic page_browser PROPERTIES ENVIRONMENT "${QV_PAGE_TEST_ENV}")
  set_tests_properties(page_browser PROPERTIES TIMEOUT 1500)
endif()

# The built page in the launcher's real window: WebKitGTK on a virtual display painting as in a
# user's session (no renderer switched off), the real bridge and backend against the fake service
# host, with a private Secret Service for the sign-in. The check program is built with the native
# tests (tests/CMakeLists.txt). Its cases run one after another in one test; each of their waits is
# bounded (tests/support/wait_bound.hpp), and the test's own limit leaves room for several broken
# cases besides a whole run on a loaded machine.
if(QUORVANTA_TESTS AND TARGET quorvanta_app)
  add_test(NAME page_webkit
    COMMAND "${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh" "${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh"
            --as-session "$<TARGET_FILE:page_webkit_check>")
  set_tests_properties(page_webkit PROPERTIES TIMEOUT 1200)
endif()
