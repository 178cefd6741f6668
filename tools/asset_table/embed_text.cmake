# Writes a C++ source holding one text file's content as a constant:
#   cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=ns -DNAME=name -P embed_text.cmake
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by the build. Do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[${size} + 1] = {${bytes} 0};
}  // namespace
std::string_view ${NAME}() { return std::string_view(kBytes, ${size}); }
}  // namespace ${NAMESPACE}
")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
