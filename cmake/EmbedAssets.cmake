# dorv_embed_assets(TARGET name FILES f1 f2 ...): compiles each file into the target as a byte
# array, reachable through dorv::assets::find("relative/path") (see src/core/assets.hpp).
set(_embed_script ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(dorv_embed_assets target)
  cmake_parse_arguments(A "" "BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/assets)
  set(sources)
  set(index_decls "")
  set(index_rows "")
  set(i 0)
  foreach(f ${A_FILES})
    file(RELATIVE_PATH rel ${A_BASE} ${f})
    set(out ${out_dir}/asset_${i}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${f} -DOUT=${out} -DSYM=dorv_asset_${i} -P ${_embed_script}
      DEPENDS ${f} ${_embed_script} VERBATIM)
    list(APPEND sources ${out})
    string(APPEND index_decls "extern const unsigned char dorv_asset_${i}[]; extern const std::size_t dorv_asset_${i}_size;\n")
    string(APPEND index_rows "  {\"${rel}\", dorv_asset_${i}, &dorv_asset_${i}_size},\n")
    math(EXPR i "${i}+1")
  endforeach()
  set(index ${out_dir}/asset_index.cpp)
  file(CONFIGURE OUTPUT ${index} CONTENT
"// Generated: the index of embedded assets.
#include <cstddef>
#include <span>
#include <string_view>
${index_decls}
namespace dorv::assets::detail {
struct Row { std::string_view path; const unsigned char* data; const std::size_t* size; };
extern const Row kRows[];
extern const std::size_t kRowCount;
const Row kRows[] = {
${index_rows}  {\"\", nullptr, nullptr}};
const std::size_t kRowCount = ${i};
}
")
  target_sources(${target} PRIVATE ${sources} ${index})
endfunction()
