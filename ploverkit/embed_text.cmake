# Writes a header that holds a text file as a string_view constant, so the
# HTML report's page can be edited as a page and still ship inside the binary.
# Run as: cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")ploverkit_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "#pragma once\n// Generated from ${INPUT} by embed_text.cmake.\n#include <string_view>\n\n"
  "namespace ploverkit {\ninline constexpr std::string_view ${NAME} = R\"ploverkit_text(${content})ploverkit_text\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
