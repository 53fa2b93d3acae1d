# The clock check (cmake -DROOT=<project> [-DALLOW=<file>] -P CheckClocks.cmake), run as a test:
# outside src/core and src/platform, no code under src/ reads std::chrono's steady or system clock
# or sleeps the thread; an engine takes its time from the clocks it was given at construction.
# A line that must use the real clock says why in a trailing `// real clock: <reason>`. Tests and
# their helpers (`*_test*` files, testing/ folders) build their own environment and are not read.
# ALLOW lists sites still being moved, one `<file>:<line> <reason>` a line; an entry that no
# longer names such a site is refused as well, so the list only shrinks. Each refusal names the
# file and the line.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/SourceLines.cmake)

set(_failures 0)
set(_allowed "")
if(DEFINED ALLOW AND EXISTS "${ALLOW}")
  cadrem_source_lines(entries "${ALLOW}")
  foreach(e IN LISTS entries)
    if(e MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT e MATCHES "^([^ \t:]+:[0-9]+)[ \t]+[^ \t]")
      message("${ALLOW}: \"${e}\" is not `<file>:<line> <reason>`")
      math(EXPR _failures "${_failures} + 1")
      continue()
    endif()
    list(APPEND _allowed "${CMAKE_MATCH_1}")
  endforeach()
endif()
set(_used "")

file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/src/*.h" "${ROOT}/src/*.cpp")
list(SORT _files)
foreach(file IN LISTS _files)
  get_filename_component(name "${file}" NAME_WE)
  if(file MATCHES "^src/(core|platform)/" OR file MATCHES "/testing/" OR name MATCHES "(^|_)test")
    continue()
  endif()
  cadrem_source_lines(lines "${ROOT}/${file}")
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    # The code before a line comment; the comment may carry the reason.
    set(code "${line}")
    set(comment "")
    string(FIND "${line}" "//" at)
    if(at GREATER -1)
      string(SUBSTRING "${line}" 0 ${at} code)
      string(SUBSTRING "${line}" ${at} -1 comment)
    endif()
    set(what "")
    if(code MATCHES "(steady_clock|system_clock)::now")
      set(what "${CMAKE_MATCH_1}::now")
    elseif(code MATCHES "=[ \t]*(std::)?(chrono::)?(steady_clock|system_clock)[ \t]*<sc>")
      # An alias would hide the reads behind it.
      set(what "an alias of ${CMAKE_MATCH_3}")
    elseif(code MATCHES "(^|[^.>A-Za-z0-9_])(sleep_for|sleep_until)[ \t]*\\(")
      # A call through an object (clock.sleep_for) is the given clock's; std::this_thread's or a
      # bare one is the real thread sleeping.
      set(what "${CMAKE_MATCH_2}")
    endif()
    if(what STREQUAL "")
      continue()
    endif()
    if(comment MATCHES "^//[ \t]*real clock:[ \t]*[^ \t]")
      continue()
    endif()
    if("${file}:${n}" IN_LIST _allowed)
      list(APPEND _used "${file}:${n}")
      continue()
    endif()
    message("${file}:${n}: ${what} outside core and platform: take the time from the clock the "
            "engine was given, or say why in `// real clock: <reason>`")
    math(EXPR _failures "${_failures} + 1")
  endforeach()
endforeach()

foreach(a IN LISTS _allowed)
  if(NOT a IN_LIST _used)
    message("${a}: allowed, but no real clock is read there any more")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

if(_failures GREATER 0)
  message(FATAL_ERROR "clocks: ${_failures} refusal(s)")
endif()
message("clocks: no real clock is read and no thread sleeps outside core and platform")
