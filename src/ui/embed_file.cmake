# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=identifier -P embed_file.cmake
#
# Writes a C++ source that holds FILE gzip-compressed as quorvane::ui::embedded::NAME,
# an EmbeddedFile: the compressed bytes and the size they inflate to. The executable
# carries the file itself, at about half its size (it goes onto a small SD card and is
# downloaded by every update); the app inflates it once, the first time it draws text.
get_filename_component(name "${INPUT}" NAME)
set(packed "${OUTPUT}.${name}.gz")
file(ARCHIVE_CREATE OUTPUT "${packed}" PATHS "${INPUT}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(SIZE "${INPUT}" size)
file(READ "${packed}" hex HEX)
file(REMOVE "${packed}")
string(LENGTH "${hex}" digits)
math(EXPR packed_size "${digits} / 2")
# Sixteen bytes a line keeps the generated file readable in an editor.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
  "#include \"ui/embedded_file.h\"\n\n"
  "namespace quorvane::ui::embedded {\n"
  "namespace {\nconst unsigned char data[${packed_size}] = {\n${bytes}\n};\n}  // namespace\n"
  "extern const EmbeddedFile ${NAME}{std::span<const unsigned char>(data, ${packed_size}), ${size}};\n"
  "}  // namespace quorvane::ui::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
