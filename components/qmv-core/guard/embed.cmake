# cmake -DINPUT=<guard program> -DOUTPUT=<source> -P embed.cmake
# The guard program as bytes in the core library, which runs it from memory:
# every program that starts children carries its own copy, found without a
# path and always of the same build.
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Made by embed.cmake from the guard program.\n"
  "#include <cstddef>\n"
  "namespace qmv::detail {\n"
  "extern const unsigned char kGuardProgram[];\n"
  "extern const std::size_t kGuardProgramSize;\n"
  "const unsigned char kGuardProgram[] = {\n${bytes}};\n"
  "const std::size_t kGuardProgramSize = ${size};\n"
  "}  // namespace qmv::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
