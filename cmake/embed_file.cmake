# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAMESPACE=ns -DNAME=identifier [-DCOMPRESS=ON] -P embed_file.cmake
#
# Writes a C++ source that carries FILE's bytes in the executable, so that nothing has to
# be found on the device at run time:
#   - by default, `const std::string_view NAMESPACE::NAME` holding the bytes (an empty
#     INPUT gives an empty view);
#   - with COMPRESS, `const quorvane::ui::EmbeddedFile NAMESPACE::NAME`: the bytes
#     gzip-compressed and the size they inflate to (see ui/embedded_file.h), for large
#     files such as the fonts, which would otherwise double the executable's size on a
#     small SD card and in every update.
if(INPUT AND COMPRESS)
  get_filename_component(name "${INPUT}" NAME)
  set(packed "${OUTPUT}.${name}.gz")
  file(ARCHIVE_CREATE OUTPUT "${packed}" PATHS "${INPUT}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(SIZE "${INPUT}" size)
  file(READ "${packed}" hex HEX)
  file(REMOVE "${packed}")
elseif(INPUT)
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" digits)
math(EXPR count "${digits} / 2")
# Sixteen bytes a line keeps the generated file readable in an editor.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
if(COMPRESS)
  set(head "#include \"ui/embedded_file.h\"\n")
  set(value "extern const quorvane::ui::EmbeddedFile ${NAME}{std::span<const unsigned char>(data, ${count}), ${size}};\n")
else()
  set(head "#include <string_view>\n")
  set(value "extern const std::string_view ${NAME}(reinterpret_cast<const char*>(data), ${count});\n")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from \"${INPUT}\" by embed_file.cmake; do not edit.\n"
  "${head}\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\nconst unsigned char data[] = {\n${bytes}\n0};\n}  // namespace\n"
  "${value}"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
