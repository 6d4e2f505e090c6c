# The layers of the sources point one way: Framework/ includes nothing of
# PluginWrapper/ or Plugin/, PluginWrapper/ nothing of Plugin/, and each
# folder of Plugin/ nothing of the folders after it in the list below. Each
# quoted or angled include of a file of a layer is resolved as the compiler
# does (the file's folder, then the source root, then PluginWrapper/, the
# include folders of the build); an include that lands in a higher layer is
# reported, and the script fails if any was.
# Usage: cmake -DSOURCE_DIR=<root> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.18)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
get_filename_component(root "${SOURCE_DIR}" REALPATH)

# The layers, lowest first: a file includes nothing of a layer after its own.
# Inside Plugin/ each folder is a layer (a new folder goes into this list).
set(layers Framework PluginWrapper Plugin
  Plugin/Request Plugin/Audit Plugin/Caches Plugin/SharedLayer Plugin/WebService Plugin/Identity Plugin/Hierarchy
  Plugin/Decision Plugin/Boundary Plugin/Routes Plugin/Startup)

set(violations 0)
set(checked 0)

# The layer of a file, given by its path from the source root
function(layer_of out relative)
  if(relative MATCHES "^(Plugin/[^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" layer "${relative}")
    set(${out} "${layer}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB plugin_folders LIST_DIRECTORIES true "${root}/Plugin/*")
foreach(folder ${plugin_folders})
  get_filename_component(name "${folder}" NAME)
  if(IS_DIRECTORY "${folder}" AND NOT "Plugin/${name}" IN_LIST layers)
    message("Plugin/${name}/ is not in the list of the layers")
    math(EXPR violations "${violations} + 1")
  endif()
endforeach()

foreach(layer ${layers})
  list(FIND layers ${layer} rank)
  file(GLOB sources "${root}/${layer}/*.h" "${root}/${layer}/*.cpp")
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")

      set(resolved "")
      foreach(folder "${root}/${layer}" "${root}" "${root}/PluginWrapper")
        if(NOT resolved AND EXISTS "${folder}/${included}" AND NOT IS_DIRECTORY "${folder}/${included}")
          get_filename_component(resolved "${folder}/${included}" REALPATH)
        endif()
      endforeach()
      if(NOT resolved)
        continue()   # a system or library header
      endif()

      file(RELATIVE_PATH relative "${root}" "${resolved}")
      layer_of(target_layer "${relative}")
      list(FIND layers "${target_layer}" target_rank)
      if(target_rank GREATER rank)
        file(RELATIVE_PATH shown "${root}" "${source}")
        message("${shown} includes \"${included}\", which is in ${target_layer}/")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "No source found under ${root}")
endif()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) point up the layers")
endif()

message("Layers: ${checked} files, every include points down")
