# Turns one resource file into a C++ source holding its bytes.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -P EmbedResource.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated at build time from ${INPUT}; do not edit.
#include <cstddef>

namespace Vantiro
{
  namespace EmbeddedResources
  {
    namespace Data
    {
      extern const unsigned char defaultConfiguration[];
      extern const size_t defaultConfigurationSize;

      const unsigned char defaultConfiguration[] = {
    ${bytes} 0x00
      };
      const size_t defaultConfigurationSize = ${size};
    }
  }
}
")
