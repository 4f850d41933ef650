# Script mode: writes IN as a C++ byte array behind a std::string_view named SYMBOL.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${HDR} "#pragma once\n#include <string_view>\nnamespace kelmi::embedded {\nextern const std::string_view ${SYMBOL};\n}\n")
file(WRITE ${CPP} "#include \"${SYMBOL}.h\"\nnamespace kelmi::embedded {\nstatic const unsigned char ${SYMBOL}_bytes[${size} + 1] = {${bytes}0};\nconst std::string_view ${SYMBOL}(reinterpret_cast<const char*>(${SYMBOL}_bytes), ${size});\n}\n")
