# cadrem_source_lines(<out> <file>): the file's lines as a CMake list, one element per line,
# numbered as an editor numbers them. file(STRINGS) cannot be used for C++: it joins lines at an
# unbalanced bracket or a trailing backslash. Here ';', '[', ']' and '\' stand as the
# placeholders <sc>, <lb>, <rb> and <bs> in the elements.
function(cadrem_source_lines out file)
  file(READ "${file}" text)
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
