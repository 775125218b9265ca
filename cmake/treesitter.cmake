# The tree-sitter runtime and the 15 grammar packages, compiled from the C
# sources that npm placed in ZN_NODE_MODULES. These are generated parsers of
# several megabytes each: they are compiled once with light optimisation and
# without warnings or sanitizers, and ccache keeps them between builds.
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

add_library(zn_ts_runtime OBJECT "${ZN_TS_RUNTIME}/src/lib.c")
target_include_directories(zn_ts_runtime PUBLIC "${ZN_TS_RUNTIME}/include" PRIVATE "${ZN_TS_RUNTIME}/src")
# Built like the programs it is linked into, not as shared-library code: as
# -fPIC code every call between the runtime's own functions stays an
# interposable call that the compiler may not inline, which cost the parse
# about 8% of its CPU. Nothing links it into a shared object.
target_compile_options(zn_ts_runtime PRIVATE -O2 -w)
target_compile_definitions(zn_ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

set(_objs)
set(_i 0)
foreach(dir ${ZN_GRAMMAR_DIRS})
  set(srcs "${dir}/parser.c")
  if(EXISTS "${dir}/scanner.c")
    list(APPEND srcs "${dir}/scanner.c")
  endif()
  # One object library per grammar: each has its own include path (tree_sitter/parser.h).
  add_library(zn_grammar_${_i} OBJECT ${srcs})
  target_include_directories(zn_grammar_${_i} PRIVATE "${dir}")
  # The parse tables are data; -O1 keeps compile time and size down at no cost worth noting.
  target_compile_options(zn_grammar_${_i} PRIVATE -O1 -g0 -w)
  list(APPEND _objs $<TARGET_OBJECTS:zn_grammar_${_i}>)
  math(EXPR _i "${_i} + 1")
endforeach()

add_library(zn_treesitter STATIC $<TARGET_OBJECTS:zn_ts_runtime> ${_objs})
target_include_directories(zn_treesitter PUBLIC "${ZN_TS_RUNTIME}/include")
