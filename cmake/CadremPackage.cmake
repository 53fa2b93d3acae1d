# cadrem_unity(<target>): the target's sources compile as one batch (CADREM_UNITY), which parses
# the headers once and generates their inline code once. Against batches of 8 and 16 this took a
# fifth off the packages and tests that had more than one (the largest, desktopcontrol, needs
# 2.4 GB). In a batch every source is an included file, so GCC's warning on a class whose member
# has a type of the source's own unnamed namespace does not apply.
function(cadrem_unity target)
  if(CADREM_UNITY AND NOT CADREM_FUZZ)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# cadrem_package(<name> SOURCES ... [DEPS ...] [TEST_SOURCES ...] [TEST_DEPS ...] [LABEL <label>]
#                [FUZZ])
# One static library per package, namespace cadrem::<name>, tests beside it labelled with the package.
#
# Fuzzing: a package whose code decodes outside input says FUZZ. The fuzz build (CADREM_FUZZ,
# clang and libc++) configures only the folders whose CMakeLists.txt holds such a package, makes
# only the FUZZ packages there, and builds the harnesses of fuzz/, each naming the codecs it links:
# cadrem_fuzzer(<harness> cadrem::<codec> ...). A fuzzable package's DEPS are fuzzable packages
# or outside libraries that need no running service. Where a codec lives beside heavy code (the
# WebRTC stack, the database, the capture path), the codec is a package of its own that says FUZZ
# (rtc_codec, chat_codec, screenvideo beside screenvideo_capture), declared first, and the rest of
# the folder follows an `if(CADREM_FUZZ) return() endif()`.
#
# Layering: a package's files may include the headers of the package itself and of its DEPS (its
# tests also those of TEST_DEPS), never of a package reached only through another, and no DEPS
# may name a higher subsystem. The `layering` test (cmake/CheckLayering.cmake) reads what every
# target of src/, cmd/ and tests/ links, so a program or test made with plain add_executable() or
# add_library() is checked as well.
function(cadrem_package name)
  cmake_parse_arguments(P "FUZZ" "LABEL" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  if(CADREM_FUZZ AND NOT P_FUZZ)
    return()
  endif()
  if(NOT P_LABEL)
    set(P_LABEL ${name})
  endif()
  add_library(cadrem_${name} STATIC ${P_SOURCES})
  add_library(cadrem::${name} ALIAS cadrem_${name})
  target_include_directories(cadrem_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cadrem_${name} PUBLIC ${P_DEPS} cadrem_sanitize PRIVATE cadrem_warnings)
  cadrem_unity(cadrem_${name})
  if(P_TEST_SOURCES AND CADREM_TESTS AND NOT CADREM_FUZZ)
    add_executable(${name}_test ${P_TEST_SOURCES})
    target_link_libraries(${name}_test PRIVATE cadrem_${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main
                          cadrem_warnings)
    gtest_discover_tests(${name}_test PROPERTIES LABELS ${P_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# What the layering check reads of the configured tree: every target of src/, cmd/ and tests/
# with its folder, its kind, its sources and the project targets it links directly, and the
# folders quoted includes are looked up in. Paths are relative to the project root.
function(_cadrem_collect_targets out dir)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    _cadrem_collect_targets(more ${s})
    list(APPEND ts ${more})
  endforeach()
  set(${out} ${ts} PARENT_SCOPE)
endfunction()

function(_cadrem_layering_manifest file)
  _cadrem_collect_targets(all ${PROJECT_SOURCE_DIR})
  set(kept "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    if(type STREQUAL "UTILITY" OR NOT rel MATCHES "^(src|cmd|tests)(/|$)")
      continue()
    endif()
    list(APPEND kept ${t})
    set(_dir_${t} ${rel})
    set(_type_${t} ${type})
  endforeach()
  set(text "")
  set(roots src)
  foreach(t IN LISTS kept)
    set(kind LIB)
    if(_type_${t} STREQUAL "EXECUTABLE")
      set(kind EXE)
    endif()
    set(srcs "")
    set(links "")
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(ss ${t} SOURCES)
    if(ss)
      foreach(s IN LISTS ss)
        if(s MATCHES "\\$<")
          continue()
        endif()
        get_filename_component(a "${s}" ABSOLUTE BASE_DIR "${dir}")
        file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} "${a}")
        if(r MATCHES "^(src|cmd|tests)/")
          list(APPEND srcs "${r}")
        endif()
      endforeach()
    endif()
    if(NOT _type_${t} STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    get_target_property(incs ${t} INCLUDE_DIRECTORIES)
    get_target_property(iincs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    set(deps "")
    foreach(l IN LISTS links ilinks)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" l "${l}")
      if(NOT TARGET "${l}")
        continue()
      endif()
      get_target_property(aliased "${l}" ALIASED_TARGET)
      if(aliased)
        set(l ${aliased})
      endif()
      if(l IN_LIST kept AND NOT l STREQUAL t)
        list(APPEND deps ${l})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(i IN LISTS incs iincs)
      if(i MATCHES "^/" AND NOT i MATCHES "\\$<")
        file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} "${i}")
        if(r MATCHES "^(src|cmd|tests)(/|$)")
          list(APPEND roots ${r})
        endif()
      endif()
    endforeach()
    string(APPEND text "list(APPEND TARGETS ${t})\n" "set(T_${t}_DIR \"${_dir_${t}}\")\n"
           "set(T_${t}_KIND ${kind})\n" "set(T_${t}_SOURCES \"${srcs}\")\n"
           "set(T_${t}_DEPS \"${deps}\")\n")
  endforeach()
  list(REMOVE_DUPLICATES roots)
  file(WRITE ${file} "set(ROOTS \"${roots}\")\n${text}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt: writes the manifest and adds the
# layering and clock checks, each with its own refusals on a small fixture tree.
function(cadrem_layering_check)
  if(NOT CADREM_TESTS OR CADREM_FUZZ)
    return()
  endif()
  _cadrem_layering_manifest(${PROJECT_BINARY_DIR}/layering_manifest.cmake)
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/layering_manifest.cmake
                   -DROOT=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  set(fixtures ${PROJECT_SOURCE_DIR}/cmake/testing)
  add_test(NAME layering_refusals
           COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
                   -DMANIFEST=${fixtures}/layering/manifest.cmake -DROOT=${fixtures}/layering
                   -DEXPECTED=${fixtures}/layering/expected.txt
                   -P ${fixtures}/expect_refusals.cmake)
  set_tests_properties(layering layering_refusals PROPERTIES LABELS layering)

  # Beside it, the clock check (cmake/CheckClocks.cmake) and its refusals.
  add_test(NAME clocks
           COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
                   -DALLOW=${PROJECT_SOURCE_DIR}/cmake/clocks_moving.txt
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckClocks.cmake)
  add_test(NAME clocks_refusals
           COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/CheckClocks.cmake
                   -DROOT=${fixtures}/clocks -DALLOW=${fixtures}/clocks/allow.txt
                   -DEXPECTED=${fixtures}/clocks/expected.txt -P ${fixtures}/expect_refusals.cmake)
  set_tests_properties(clocks clocks_refusals PROPERTIES LABELS clocks)
endfunction()

# Called once at the end of the top-level CMakeLists.txt. `make test` (scripts/test.sh) builds the
# subsystems below orchestration first (target cadrem_lower: every program of their folders, and
# so every test and what it needs) and runs their tests, labelled `lower`, while the rest builds.
function(cadrem_lower_stage)
  if(NOT CADREM_TESTS OR CADREM_FUZZ)
    return()
  endif()
  list(FIND CADREM_SUBSYSTEMS orchestration upper)
  list(SUBLIST CADREM_SUBSYSTEMS 0 ${upper} lower)
  set(programs "")
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} ${d})
    if(NOT r MATCHES "^src/([^/]+)" OR NOT CMAKE_MATCH_1 IN_LIST lower)
      continue()
    endif()
    set_property(DIRECTORY ${d} APPEND PROPERTY LABELS lower)
    _cadrem_collect_targets(ts ${d})
    foreach(t IN LISTS ts)
      get_target_property(type ${t} TYPE)
      get_target_property(aside ${t} EXCLUDE_FROM_ALL)
      if(type STREQUAL "EXECUTABLE" AND NOT aside)
        list(APPEND programs ${t})
      endif()
    endforeach()
  endforeach()
  add_custom_target(cadrem_lower)
  if(programs)
    add_dependencies(cadrem_lower ${programs})
  endif()
endfunction()
