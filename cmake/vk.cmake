# Helpers for vk's libraries and the record of their dependencies.

set_property(GLOBAL PROPERTY VK_LAYERS "")
set_property(GLOBAL PROPERTY VK_LAYER_FILES "")

# Notes NAME, its directories and the libraries it depends on for the layer
# check, and the directories' sources and headers as the check's inputs.
function(vk_record_layer name dirs deps)
  list(JOIN dirs "," dir_text)
  list(JOIN deps "," dep_text)
  set_property(GLOBAL APPEND PROPERTY VK_LAYERS "${name}|${dir_text}|${dep_text}")
  foreach(dir ${dirs})
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c
         ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    set_property(GLOBAL APPEND PROPERTY VK_LAYER_FILES ${files})
  endforeach()
endfunction()

# vk_library(NAME [OBJECT] DIRS dir... [DEPS library...] [LIBS external...]): a
# static library NAME from the sources of each DIR (that directory only, not
# its subdirectories), linking the vk libraries DEPS and the outside
# libraries LIBS.  DEPS are the only vk libraries whose headers NAME's files
# may include, besides what those depend on in turn.  OBJECT makes a set of
# objects instead, which a program links whole.
function(vk_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OBJECT" "" "DIRS;DEPS;LIBS")
  set(srcs "")
  foreach(dir ${arg_DIRS})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp
         ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(srcs AND arg_OBJECT)
    add_library(${name} OBJECT ${srcs})
  elseif(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(srcs)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_include_directories(${name} PRIVATE ${ZSTD_INCLUDE_DIR})
    target_compile_definitions(${name} PRIVATE VK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${arg_DEPS} ${arg_LIBS})
    # The layer check runs before anything of the libraries compiles.
    add_dependencies(${name} vk_layers)
  else()
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${arg_DEPS} ${arg_LIBS})
  endif()
  vk_record_layer(${name} "${arg_DIRS}" "${arg_DEPS}")
endfunction()

# vk_program_layer(NAME DIRS dir... DEPS library...): notes a program's
# directories and the libraries it links for the layer check.
function(vk_program_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DIRS;DEPS")
  vk_record_layer(${name} "${arg_DIRS}" "${arg_DEPS}")
endfunction()

# The target vk_layers: scripts/check-layers over every noted directory,
# run again whenever one of their files or the record changes.  Call once,
# before the first vk_library.
function(vk_layer_check_target)
  add_custom_target(vk_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.stamp)
endfunction()

# Writes the record of the noted libraries and programs and the rule that
# checks the includes against it.  Call once, after the last of them.
function(vk_layer_check_rule)
  get_property(layers GLOBAL PROPERTY VK_LAYERS)
  get_property(files GLOBAL PROPERTY VK_LAYER_FILES)
  set(text "# name|directories|dependencies, written by cmake/vk.cmake\n")
  foreach(layer ${layers})
    string(REPLACE "," ";" layer "${layer}")
    string(APPEND text "${layer}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${text}" @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layers.stamp
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers
            ${CMAKE_BINARY_DIR}/layers.txt ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/layers.stamp
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_BINARY_DIR}/layers.txt ${files}
    COMMENT "Checking the libraries' includes against their dependencies"
    VERBATIM)
endfunction()
