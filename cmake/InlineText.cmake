# Writes a C++ header that holds text files as string constants, so that the
# program carries them without reading anything at run time.
#
#   cmake -DOUTPUT=<header> -DNAMES="kOne;kTwo" -DFILES="<one>;<two>" -P InlineText.cmake
#
# Each file becomes `inline constexpr std::string_view <name>` holding its
# bytes exactly, as a raw string literal; a file that holds the literal's
# closing delimiter stops the build rather than be cut short.
cmake_minimum_required(VERSION 3.20)

set(_delimiter "kavrel_inline")
set(_text "// Generated from ${FILES} by InlineText.cmake: do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace kavrel {\n")
list(LENGTH NAMES _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  list(GET NAMES ${_i} _name)
  list(GET FILES ${_i} _file)
  file(READ "${_file}" _content)
  string(FIND "${_content}" ")${_delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} holds \")${_delimiter}\"\", which would end its string early")
  endif()
  string(APPEND _text "\ninline constexpr std::string_view ${_name} = R\"${_delimiter}(${_content})${_delimiter}\";\n")
endforeach()
string(APPEND _text "\n}  // namespace kavrel\n")
file(WRITE "${OUTPUT}" "${_text}")
