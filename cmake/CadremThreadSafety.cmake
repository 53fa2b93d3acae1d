# The lock check. A package whose files include core/thread_annotations.h states its locks in
# Clang's thread-safety attributes; target cadrem_thread_safety parses each source of such a
# package with clang (syntax only, libc++ as the fuzz build, whose std::expected clang can use)
# under -Wthread-safety and its lock-order part, every warning an error. Including the header is
# what puts a package under the check (read when CMake configures: a package that starts to
# include it is checked from the next configure on). `make test` (scripts/test.sh) builds the target beside
# the rest; a file is parsed again only when it or a header it reads changed.
set(CADREM_THREAD_SAFETY_FLAGS -fsyntax-only -std=c++2b -stdlib=libc++ -pthread
    -Wthread-safety -Wthread-safety-beta -Werror)

function(_cadrem_thread_safety_annotated out target)
  get_target_property(dir ${target} SOURCE_DIR)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
  foreach(f IN LISTS files)
    if(f MATCHES "_test\\.cpp$|/testing/")
      continue()
    endif()
    file(STRINGS ${f} hit REGEX "#include \"core/thread_annotations\\.h\"" LIMIT_COUNT 1)
    if(hit)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(cadrem_thread_safety_check)
  if(NOT CADREM_TESTS OR CADREM_FUZZ)
    return()
  endif()
  find_program(CADREM_CLANGXX NAMES clang++-16 DOC "The clang of the lock check")
  set(fixtures ${PROJECT_SOURCE_DIR}/cmake/testing)
  if(CADREM_CLANGXX)
    # The check refuses the faults it exists for, on a fixture.
    list(JOIN CADREM_THREAD_SAFETY_FLAGS " " flags)
    add_test(NAME thread_safety_refusals
             COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/CheckThreadSafety.cmake
                     -DROOT=${fixtures}/thread_safety -DCLANG=${CADREM_CLANGXX}
                     "-DFLAGS=${flags}" -DINCLUDE=${PROJECT_SOURCE_DIR}/src
                     -DEXPECTED=${fixtures}/thread_safety/expected.txt
                     -P ${fixtures}/expect_refusals.cmake)
    set_tests_properties(thread_safety_refusals PROPERTIES LABELS layering)
  endif()
  _cadrem_collect_targets(all ${PROJECT_SOURCE_DIR})
  set(stamps "")
  set(checked "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      continue()
    endif()
    _cadrem_thread_safety_annotated(annotated ${t})
    if(NOT annotated)
      continue()
    endif()
    list(APPEND checked ${t})
    get_target_property(sources ${t} SOURCES)
    # The system's own folder stays last, behind libc++'s.
    set(incs "$<FILTER:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>>,EXCLUDE,^/usr/include/?$>")
    set(defs "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>>")
    set(units "")
    foreach(s IN LISTS sources)
      if(s MATCHES "\\.cpp$" AND NOT s MATCHES "\\$<")
        get_filename_component(src "${s}" ABSOLUTE BASE_DIR "${dir}")
        list(APPEND units ${src})
      endif()
    endforeach()
    if(NOT units OR NOT CADREM_CLANGXX)
      continue()
    endif()
    # A target that compiles as one batch is parsed as one, its headers once; the others file by
    # file, as they compile.
    get_target_property(unity ${t} UNITY_BUILD)
    set(batch "")
    if(unity)
      set(batch ${PROJECT_BINARY_DIR}/thread_safety/${t}.cpp)
      set(text "")
      foreach(u IN LISTS units)
        string(APPEND text "#include \"${u}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      set(checks ${batch})
    else()
      set(checks ${units})
    endif()
    foreach(src IN LISTS checks)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} "${src}")
      if(src STREQUAL batch)
        set(rel ${t})
      endif()
      set(stamp ${PROJECT_BINARY_DIR}/thread_safety/${rel}.stamp)
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${CADREM_CLANGXX} ${CADREM_THREAD_SAFETY_FLAGS} "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
                "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" -MD -MT ${stamp} -MF ${stamp}.d ${src}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${src}
        DEPFILE ${stamp}.d
        COMMENT "Checking the locks of ${rel}"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  if(NOT CADREM_CLANGXX)
    add_custom_target(cadrem_thread_safety
                      COMMAND ${CMAKE_COMMAND} -E echo "the lock check needs clang++-16 (scripts/setup.sh)"
                      COMMAND ${CMAKE_COMMAND} -E false)
    return()
  endif()
  add_custom_target(cadrem_thread_safety DEPENDS ${stamps})
  # A package's generated headers exist once it is built.
  if(checked)
    add_dependencies(cadrem_thread_safety ${checked})
  endif()
endfunction()
