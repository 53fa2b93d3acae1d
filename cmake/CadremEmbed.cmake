# cmake -DOUT=<file.cpp> -DROOT=<dir> [-DFILES=<a;b>] -DFUNCTION=<name> -P CadremEmbed.cmake
# Writes a C++ source that holds every file under ROOT (or the FILES given, relative to ROOT) as
# bytes, with a sorted table from "/<relative path>" to the bytes and their content type.
if(FILES)
  set(files ${FILES})
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
endif()
list(SORT files)

function(_content_type out name)
  get_filename_component(ext "${name}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(t "application/octet-stream")
  if(ext STREQUAL ".html")
    set(t "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(t "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(t "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(t "application/json")
  elseif(ext STREQUAL ".woff2")
    set(t "font/woff2")
  elseif(ext STREQUAL ".svg")
    set(t "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(t "image/png")
  elseif(ext STREQUAL ".ico")
    set(t "image/x-icon")
  elseif(ext STREQUAL ".txt")
    set(t "text/plain; charset=utf-8")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

set(body "// Generated at build time; do not edit.\n#include <cstddef>\n#include <string_view>\n\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace cadrem::${NAMESPACE} {\nnamespace {\n")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  # a trailing zero keeps an empty file a valid array
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  string(APPEND body "constexpr unsigned char data_${i}[] = {\n${hex}0};\n")
  _content_type(type "${f}")
  string(APPEND rows "    {\"/${f}\", {data_${i}, ${size}}, \"${type}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nstruct Row {\n  std::string_view path;\n  std::span<const unsigned char> bytes;\n"
       "  std::string_view content_type;\n};\n\nconstexpr Row rows[] = {\n${rows}"
       "    {\"\", {}, \"\"},\n};\n\n}  // namespace\n\n"
       "std::optional<Asset> ${FUNCTION}(std::string_view path) {\n"
       "  for (const Row& row : rows) {\n"
       "    if (!row.path.empty() && row.path == path) return Asset{row.bytes, row.content_type};\n"
       "  }\n  return std::nullopt;\n}\n\n}  // namespace cadrem::${NAMESPACE}\n")
# Rewrite only on a change, so an unchanged page does not rebuild what links it.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
