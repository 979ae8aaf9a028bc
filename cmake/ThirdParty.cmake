# Static libraries from the C sources that scripts/setup fetches into third_party/.
set(_tp ${DORV_THIRD_PARTY_DIR})
foreach(_need tree-sitter/src/lib.c tree-sitter-bash/parser.c tree-sitter-powershell/parser.c quickjs/quickjs.c)
  if(NOT EXISTS ${_tp}/${_need})
    message(FATAL_ERROR "third_party/${_need} is missing: run scripts/setup")
  endif()
endforeach()
# Every local mend of scripts/patches/<folder>/ is applied in its current version: a copy fetched
# before a mend was added or changed would build without it.
file(GLOB _patches ${CMAKE_SOURCE_DIR}/scripts/patches/*/*.patch)
foreach(_patch ${_patches})
  get_filename_component(_name ${_patch} NAME_WE)
  get_filename_component(_folder ${_patch} DIRECTORY)
  get_filename_component(_folder ${_folder} NAME)
  set(_mark ${_tp}/${_folder}/.patched-${_name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patch})
  file(SHA256 ${_patch} _want)
  set(_have "")
  if(EXISTS ${_mark})
    file(STRINGS ${_mark} _have LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_mark})
  endif()
  if(NOT _have STREQUAL _want)
    message(FATAL_ERROR "third_party/${_folder} lacks the current ${_name}.patch: run scripts/setup")
  endif()
endforeach()

add_library(tree_sitter STATIC ${_tp}/tree-sitter/src/lib.c)
target_include_directories(tree_sitter SYSTEM PUBLIC ${_tp}/tree-sitter/include
                           PRIVATE ${_tp}/tree-sitter/src)
target_compile_options(tree_sitter PRIVATE -w -O2)
target_compile_definitions(tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

# Each shell grammar is built from a copy of its parser whose states are numbered so that the ones
# typical commands read sit together (scripts/grammar-layout, the order in cmake/grammar-order/):
# a decision then reads its tables from a few pages. Without an order the parser is used as it is.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(_grammar bash powershell)
  set(_in ${_tp}/tree-sitter-${_grammar}/parser.c)
  set(_order ${CMAKE_SOURCE_DIR}/cmake/grammar-order/${_grammar}.txt)
  if(EXISTS ${_order})
    set(_parser_${_grammar} ${CMAKE_BINARY_DIR}/grammars/tree-sitter-${_grammar}/parser.c)
    add_custom_command(OUTPUT ${_parser_${_grammar}}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/grammar-layout ${_in} ${_order}
              ${_parser_${_grammar}}
      DEPENDS ${_in} ${_order} ${CMAKE_SOURCE_DIR}/scripts/grammar-layout
      COMMENT "Numbering the ${_grammar} grammar's parse states" VERBATIM)
  else()
    set(_parser_${_grammar} ${_in})
  endif()
endforeach()

add_library(tree_sitter_bash STATIC ${_parser_bash} ${_tp}/tree-sitter-bash/scanner.c)
target_include_directories(tree_sitter_bash PRIVATE ${_tp}/tree-sitter-bash)
target_compile_options(tree_sitter_bash PRIVATE -w -O2)
target_link_libraries(tree_sitter_bash PUBLIC tree_sitter)

add_library(tree_sitter_powershell STATIC ${_parser_powershell}
                                          ${_tp}/tree-sitter-powershell/scanner.c)
target_include_directories(tree_sitter_powershell PRIVATE ${_tp}/tree-sitter-powershell)
target_compile_options(tree_sitter_powershell PRIVATE -w -O2)
target_link_libraries(tree_sitter_powershell PUBLIC tree_sitter)

file(READ ${_tp}/quickjs/VERSION _qjs_version)
string(STRIP "${_qjs_version}" _qjs_version)
add_library(quickjs STATIC
  ${_tp}/quickjs/quickjs.c ${_tp}/quickjs/libregexp.c ${_tp}/quickjs/libunicode.c
  ${_tp}/quickjs/cutils.c ${_tp}/quickjs/libbf.c)
target_include_directories(quickjs SYSTEM PUBLIC ${_tp}/quickjs)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${_qjs_version}" CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -w -O2)
if(DORV_SANITIZE)
  # QuickJS 2021-03-27 copies empty argument and variable lists with memcpy(dst, NULL, 0) when it
  # builds a function's bytecode (js_create_function); a zero-length copy touches nothing, so only
  # that one check is turned off, for this library alone.
  target_compile_options(quickjs PRIVATE -fno-sanitize=nonnull-attribute)
endif()
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})

# wasm3, the WebAssembly interpreter of `dorv wasm`: its sources are committed under
# third_party/wasm3 (MIT, see its LICENSE), with one change marked "dorv:" in m3_exec.h.
set(_w3 ${PROJECT_SOURCE_DIR}/third_party/wasm3/source)
add_library(wasm3 STATIC
  ${_w3}/m3_bind.c ${_w3}/m3_code.c ${_w3}/m3_compile.c ${_w3}/m3_core.c ${_w3}/m3_emit.c
  ${_w3}/m3_env.c ${_w3}/m3_exec.c ${_w3}/m3_function.c ${_w3}/m3_info.c ${_w3}/m3_module.c
  ${_w3}/m3_parse.c)
target_include_directories(wasm3 SYSTEM PUBLIC ${_w3})
target_compile_options(wasm3 PRIVATE -w -O2)
target_link_libraries(wasm3 PUBLIC m)
