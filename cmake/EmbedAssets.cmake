# Turns the page document and its icon into a C++ header of byte arrays, run at build time:
#   cmake -DOUTPUT=<header> -DDOCUMENT=<index.html> -DICON=<favicon.svg> -P EmbedAssets.cmake
# kPageDocumentBytes and kPageIconBytes hold the files' bytes exactly (no terminator added). The
# header is rewritten only when its content changes.
foreach(var OUTPUT DOCUMENT ICON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedAssets: -D${var}=... is required")
  endif()
endforeach()

function(embed_bytes out_var name path)
  file(READ "${path}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "EmbedAssets: ${path} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],))" "\\1\n    " bytes "${bytes}")
  get_filename_component(file_name "${path}" NAME)
  set(${out_var} "// ${file_name}\ninline constexpr unsigned char ${name}[] = {\n    ${bytes}\n};\n" PARENT_SCOPE)
endfunction()

embed_bytes(document kPageDocumentBytes "${DOCUMENT}")
embed_bytes(icon kPageIconBytes "${ICON}")
set(text "// Generated at build time from demo/assets/; do not edit.\n#pragma once\n\n${document}\n${icon}")

set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
