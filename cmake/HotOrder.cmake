# A Release link places the functions start-up and the hook decisions run side by side, in the
# order of cmake/hot-order.txt (made by scripts/hot-order): a decision then touches a few dozen
# pages of code instead of a hundred scattered over the text, and page faults were most of its
# time. Each function gets a section of its own so the linker can move it alone. That needs lld 16
# (packed relocations); without it, or without the list, the build is the usual one.
# The link writes its output with one write, not through a shared mapping: pages dirtied through a
# mapping stay in the page cache as single pages, and every process mapping the executable then
# pays per page on each fault; written at once, they are kept in large folios, as a copied or
# installed executable is. The output's bytes are the same.
# Sets DORV_HOT_LINK_OPTIONS (for the dorv executable) and DORV_HOT_ORDER_FILE.
option(DORV_HOT_ORDER "Release build: place the start-up and hook code together (lld)" ON)
set(DORV_HOT_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/hot-order.txt)
set(DORV_HOT_LINK_OPTIONS "")
# GCC's IPA-SRA clones an inline function into a local copy in every unit that calls it
# (`name.isra.0`), which the linker cannot fold: nearly a fifth of the release text was such copies,
# and an ordering list naming one places them all in the hot pages. The clones save no
# instructions on the start-up or hook roads.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-ipa-sra>
    $<$<COMPILE_LANG_AND_ID:C,GNU>:-fno-ipa-sra>)
endif()
if(DORV_HOT_ORDER AND CMAKE_BUILD_TYPE STREQUAL "Release" AND EXISTS ${DORV_HOT_ORDER_FILE})
  find_program(DORV_LLD ld.lld PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)
  if(DORV_LLD)
    include(CheckLinkerFlag)
    get_filename_component(_lld_dir ${DORV_LLD} DIRECTORY)
    set(_hot_link -B${_lld_dir}/ -fuse-ld=lld -Wl,--symbol-ordering-file=${DORV_HOT_ORDER_FILE}
      -Wl,--no-warn-symbol-ordering -Wl,--no-mmap-output-file)
    set(CMAKE_REQUIRED_LINK_OPTIONS ${_hot_link} -Wl,-z,pack-relative-relocs)
    check_linker_flag(CXX "-Wl,--fatal-warnings" DORV_LLD_LINKS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
  endif()
  if(DORV_LLD_LINKS)
    add_compile_options(-ffunction-sections)
    set(DORV_HOT_LINK_OPTIONS ${_hot_link})
  else()
    message(STATUS "dorv: no lld 16, the release link keeps its usual order")
  endif()
endif()
