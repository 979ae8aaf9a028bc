# dorv_group(NAME): the static library dorv_NAME of every .cpp under the calling folder
# (src/NAME/), with src/ as its include root. The group's CMakeLists.txt then names the lower
# groups it may use with target_link_libraries(dorv_NAME PUBLIC dorv_...); the `layering` test
# refuses an include of a group that is not named there (directly or through a named group).
function(dorv_group name)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${A_EXCLUDE})
    list(FILTER _src EXCLUDE REGEX "${x}")
  endforeach()
  add_library(dorv_${name} STATIC ${_src})
  target_include_directories(dorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(dorv_${name} PRIVATE ${DORV_WARNINGS})
endfunction()
