# Helpers for the per-directory libraries of vk.

set_property(GLOBAL PROPERTY VK_AREAS "")

# vk_area(NAME DIR): a static library NAME from DIR/*.cpp, when there are any.
function(vk_area name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} PRIVATE ${ZSTD_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE VK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY VK_AREAS ${name})
endfunction()

function(vk_all_libraries out)
  get_property(areas GLOBAL PROPERTY VK_AREAS)
  set(${out} ${areas} PARENT_SCOPE)
endfunction()
