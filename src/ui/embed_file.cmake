# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=identifier -P embed_file.cmake
#
# Writes a C++ source that holds FILE's bytes as quorvane::ui::embedded::NAME, a
# std::span over a constant array, so that the executable carries the file itself.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line keeps the generated file readable in an editor.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
  "#include <cstddef>\n#include <span>\n\n"
  "namespace quorvane::ui::embedded {\n"
  "namespace {\nconst unsigned char data[${size}] = {\n${bytes}\n};\n}  // namespace\n"
  "extern const std::span<const unsigned char> ${NAME}(data, ${size});\n"
  "}  // namespace quorvane::ui::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
