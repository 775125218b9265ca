# The tree-sitter runtime and the 15 grammar packages, compiled from the C
# sources that npm placed in ZN_NODE_MODULES. These are generated parsers of
# several megabytes each: they are compiled once with light optimisation and
# without warnings or sanitizers, and ccache keeps them between builds
# (except when they are compiled with the profile below, which ccache does
# not cache).
set(_nm "${ZN_NODE_MODULES}")
set(ZN_GRAMMAR_DIRS
  "${_nm}/tree-sitter-python/src"
  "${_nm}/tree-sitter-javascript/src"
  "${_nm}/tree-sitter-typescript/typescript/src"
  "${_nm}/tree-sitter-typescript/tsx/src"
  "${_nm}/tree-sitter-java/src"
  "${_nm}/tree-sitter-go/src"
  "${_nm}/tree-sitter-c-sharp/src"
  "${_nm}/tree-sitter-rust/src"
  "${_nm}/tree-sitter-ruby/src"
  "${_nm}/tree-sitter-php/php/src"
  "${_nm}/@derekstride/tree-sitter-sql/src"
  "${_nm}/tree-sitter-json/src"
  "${_nm}/@tree-sitter-grammars/tree-sitter-yaml/src"
  "${_nm}/@tree-sitter-grammars/tree-sitter-toml/src"
  "${_nm}/@tree-sitter-grammars/tree-sitter-xml/xml/src"
  "${_nm}/@tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown/src"
)
set(ZN_TS_RUNTIME "${_nm}/tree-sitter/vendor/tree-sitter/lib")

# Profile feedback. The parse is most of a full pass's CPU, and the
# generated lexers and the runtime's parse loop are branchy code whose hot
# paths the compiler cannot guess: compiled with the counts of a training
# parse, the same parse runs a tenth fewer instructions and takes 10-16% less
# CPU. scripts/parse-profile writes the counts (ZN_PARSE_PROFILE=generate
# builds the instrumented code); the committed ones are used by default. Code
# the training never ran is compiled as it would be without them, and counts
# that no longer match their source (after an update of the packages) are
# dropped function by function, so the worst case is the build without a
# profile. The names of the count files are relative to the build folder, so
# any folder can use them. GCC's own format: other compilers build without
# one, and so does the sanitized build, which is for the tests.
set(ZN_PARSE_PROFILE "use" CACHE STRING "Profile feedback for the tree-sitter code: use, generate or off")
set_property(CACHE ZN_PARSE_PROFILE PROPERTY STRINGS use generate off)
set(ZN_PARSE_PROFILE_DIR "${CMAKE_SOURCE_DIR}/cmake/parse-profile" CACHE PATH
    "Folder of the tree-sitter code's profile counts (read with use, written with generate)")
set(_ts_profile_flags)
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND ZN_PARSE_PROFILE STREQUAL "use" AND NOT ZN_SANITIZE)
  file(GLOB _ts_profile_files "${ZN_PARSE_PROFILE_DIR}/*.gcda")
  set(_ts_made_from "")
  if(EXISTS "${ZN_PARSE_PROFILE_DIR}/made-from")
    file(READ "${ZN_PARSE_PROFILE_DIR}/made-from" _ts_made_from)
  endif()
  string(REGEX MATCH "gcc ([0-9]+)" _ts_gcc_line "${_ts_made_from}")
  set(_ts_profile_gcc "${CMAKE_MATCH_1}")
  string(REGEX MATCH "^[0-9]+" _ts_gcc_major "${CMAKE_C_COMPILER_VERSION}")
  set(_ts_lock_hash "")
  if(EXISTS "${ZN_NODE_MODULES}/../package-lock.json")
    file(SHA256 "${ZN_NODE_MODULES}/../package-lock.json" _ts_lock_hash)
  endif()
  # A stale profile only costs speed, and GCC would say nothing about it
  # here (the warnings are off): the configure step says it. Counts of
  # another GCC are in a format this one does not read, so they are not
  # passed at all.
  if(_ts_profile_files AND NOT _ts_profile_gcc STREQUAL _ts_gcc_major)
    message(WARNING "The tree-sitter profile in ${ZN_PARSE_PROFILE_DIR} was made with GCC "
                    "'${_ts_profile_gcc}', not ${_ts_gcc_major}: building without it. "
                    "Run scripts/parse-profile to renew it.")
  elseif(_ts_profile_files)
    set(_ts_profile_flags -fprofile-use=${ZN_PARSE_PROFILE_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                          -fprofile-partial-training -Wno-missing-profile -Wno-coverage-mismatch)
    if(NOT _ts_made_from MATCHES "package-lock.json ${_ts_lock_hash}\n")
      message(WARNING "The tree-sitter profile in ${ZN_PARSE_PROFILE_DIR} was made from other tree-sitter "
                      "sources; it applies only where they agree. Run scripts/parse-profile to renew it.")
    endif()
  endif()
elseif(ZN_PARSE_PROFILE STREQUAL "generate")
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "ZN_PARSE_PROFILE=generate needs GCC")
  endif()
  set(_ts_profile_flags -fprofile-generate=${ZN_PARSE_PROFILE_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-update=atomic)
elseif(NOT ZN_PARSE_PROFILE STREQUAL "off" AND NOT ZN_PARSE_PROFILE STREQUAL "use")
  message(FATAL_ERROR "ZN_PARSE_PROFILE must be use, generate or off, not '${ZN_PARSE_PROFILE}'")
endif()

# Renewed counts compile the code again (the build tool does not see the
# compiler read them).
set(_ts_profile_depends)
if(_ts_profile_flags AND ZN_PARSE_PROFILE STREQUAL "use")
  set(_ts_profile_depends ${_ts_profile_files})
endif()

# A static library LIB of the runtime (object library RUNTIME) and every
# grammar (object libraries GRAMMAR_0, GRAMMAR_1, ...: each has its own
# include path, tree_sitter/parser.h), as position-independent code or not
# (PIC), compiled with the given extra flags. The object libraries' names
# are part of the profile counts' file names.
function(zn_treesitter_library lib runtime grammar pic)
  add_library(${runtime} OBJECT "${ZN_TS_RUNTIME}/src/lib.c")
  set_target_properties(${runtime} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
  target_include_directories(${runtime} PUBLIC "${ZN_TS_RUNTIME}/include" PRIVATE "${ZN_TS_RUNTIME}/src")
  target_compile_options(${runtime} PRIVATE -O2 -w ${ARGN})
  target_compile_definitions(${runtime} PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
  set(objs $<TARGET_OBJECTS:${runtime}>)
  set(i 0)
  foreach(dir ${ZN_GRAMMAR_DIRS})
    set(srcs "${dir}/parser.c")
    if(EXISTS "${dir}/scanner.c")
      list(APPEND srcs "${dir}/scanner.c")
    endif()
    add_library(${grammar}_${i} OBJECT ${srcs})
    set_target_properties(${grammar}_${i} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
    target_include_directories(${grammar}_${i} PRIVATE "${dir}")
    # The parse tables are data; -O1 keeps compile time and size down at no cost worth noting.
    target_compile_options(${grammar}_${i} PRIVATE -O1 -g0 -w ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${grammar}_${i}>)
    math(EXPR i "${i} + 1")
  endforeach()
  add_library(${lib} STATIC ${objs})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
  target_include_directories(${lib} PUBLIC "${ZN_TS_RUNTIME}/include")
endfunction()

# The runtime is built like the programs it is linked into, not as
# shared-library code: as -fPIC code every call between the runtime's own
# functions stays an interposable call that the compiler may not inline,
# which cost the parse about 8% of its CPU.
zn_treesitter_library(zn_treesitter zn_ts_runtime zn_grammar OFF ${_ts_profile_flags})
if(_ts_profile_depends)
  set_source_files_properties("${ZN_TS_RUNTIME}/src/lib.c" PROPERTIES OBJECT_DEPENDS "${_ts_profile_depends}")
  foreach(dir ${ZN_GRAMMAR_DIRS})
    set_source_files_properties("${dir}/parser.c" "${dir}/scanner.c" PROPERTIES OBJECT_DEPENDS "${_ts_profile_depends}")
  endforeach()
endif()
if(ZN_PARSE_PROFILE STREQUAL "generate")
  # The instrumented code needs GCC's counting runtime in every program.
  target_link_options(zn_treesitter INTERFACE -fprofile-generate)
endif()

# The sanitized suite's library is a shared object: its own copy of this
# code, position-independent, without the profile.
if(ZN_SANITIZED_SUITE)
  zn_treesitter_library(zn_treesitter_pic zn_ts_runtime_pic zn_grammar_pic ON)
endif()
