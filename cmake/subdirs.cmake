# sl_add_child_dirs(): adds every direct child folder that has a
# CMakeLists.txt, so a subsystem joins the build by creating its folder.
# SL_SKIP_DIRS (paths relative to the source root) leaves folders out, for
# building around work in progress.
set(SL_SKIP_DIRS "" CACHE STRING "folders to leave out of the build")
function(sl_add_child_dirs)
  file(GLOB _lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d ${_l} DIRECTORY)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
    if(NOT _d STREQUAL "support" AND NOT _rel IN_LIST SL_SKIP_DIRS)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
