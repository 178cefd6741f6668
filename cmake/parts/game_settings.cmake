# The game settings schema lives in one file, src/game_settings_schema.json. From it the build makes
# the launcher's compiled-in copy (a generated source of the core library) and the page's copy, so
# the two can never drift apart:
#   ${CMAKE_BINARY_DIR}/generated/game-settings-schema.json  the text, byte for byte
#   ${CMAKE_BINARY_DIR}/generated/game-settings-schema.js    an ES module exporting `settingsSchema`
# Editing the schema file re-runs the configure step, which regenerates all three.

set(QV_GAME_SETTINGS_SCHEMA_SOURCE "${CMAKE_SOURCE_DIR}/src/game_settings_schema.json")
set(QV_GAME_SETTINGS_SCHEMA_JSON "${CMAKE_BINARY_DIR}/generated/game-settings-schema.json")
set(QV_GAME_SETTINGS_SCHEMA_JS "${CMAKE_BINARY_DIR}/generated/game-settings-schema.js")
set(QV_GAME_SETTINGS_SCHEMA_CPP "${CMAKE_BINARY_DIR}/generated/game_settings_schema.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QV_GAME_SETTINGS_SCHEMA_SOURCE}")

# Writes `content` to `target` only when it differs, so a re-configure does not force a rebuild.
function(qv_write_if_changed target content)
  file(WRITE "${target}.tmp" "${content}")
  configure_file("${target}.tmp" "${target}" COPYONLY)
  file(REMOVE "${target}.tmp")
endfunction()

configure_file("${QV_GAME_SETTINGS_SCHEMA_SOURCE}" "${QV_GAME_SETTINGS_SCHEMA_JSON}" COPYONLY)

# JSON is a subset of JavaScript expressions, so the text becomes the module's value unchanged.
file(READ "${QV_GAME_SETTINGS_SCHEMA_SOURCE}" qv_schema_text)
string(STRIP "${qv_schema_text}" qv_schema_expression)
qv_write_if_changed("${QV_GAME_SETTINGS_SCHEMA_JS}"
  "// Generated from src/game_settings_schema.json by the build; edit that file instead.\nexport const settingsSchema = ${qv_schema_expression};\nexport default settingsSchema;\n")

# The C++ copy is a byte array, so no character of the text needs escaping and the size is exact.
file(READ "${QV_GAME_SETTINGS_SCHEMA_SOURCE}" qv_schema_hex HEX)
string(LENGTH "${qv_schema_hex}" qv_schema_hex_length)
math(EXPR qv_schema_size "${qv_schema_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," qv_schema_bytes "${qv_schema_hex}")
qv_write_if_changed("${QV_GAME_SETTINGS_SCHEMA_CPP}"
"// Generated from src/game_settings_schema.json by the build; edit that file instead.
#include <cstddef>
#include <string_view>

namespace game_settings {
namespace {
constexpr char kSchemaBytes[${qv_schema_size}] = {
  ${qv_schema_bytes}
};
}  // namespace

std::string_view schema_text() { return std::string_view(kSchemaBytes, sizeof kSchemaBytes); }

}  // namespace game_settings
")

target_sources(quorvanta_core PRIVATE "${QV_GAME_SETTINGS_SCHEMA_CPP}")
