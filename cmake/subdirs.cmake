# sl_add_child_dirs(): adds every direct child folder that has a
# CMakeLists.txt, so a subsystem joins the build by creating its folder.
function(sl_add_child_dirs)
  file(GLOB _lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d ${_l} DIRECTORY)
    if(NOT _d STREQUAL "support")
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
