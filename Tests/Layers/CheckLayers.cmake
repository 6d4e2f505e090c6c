# The layers of the sources point one way: Framework/ includes nothing of
# PluginWrapper/ or Plugin/, and PluginWrapper/ nothing of Plugin/; inside
# Plugin/, a folder includes nothing of the folders after it in
# plugin_layers below (a new folder of Plugin/ goes into that list). Each
# quoted or angled include of a file of Framework/ or PluginWrapper/ is
# resolved as the compiler does (the file's folder, then the source root,
# then PluginWrapper/, the include folders of the build); an include that
# lands in a higher layer is reported, and the script fails if any was.
# Usage: cmake -DSOURCE_DIR=<root> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.18)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
get_filename_component(root "${SOURCE_DIR}" REALPATH)

# Each layer, and the folders that it must not include from
set(layers Framework PluginWrapper)
set(forbidden_Framework PluginWrapper Plugin)
set(forbidden_PluginWrapper Plugin)

set(violations 0)
set(checked 0)

foreach(layer ${layers})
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
      string(REGEX REPLACE "/.*" "" target_layer "${relative}")
      if(target_layer IN_LIST forbidden_${layer})
        file(RELATIVE_PATH shown "${root}" "${source}")
        message("${shown} includes \"${included}\", which is in ${target_layer}/")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

# The folders of Plugin/, lowest first
set(plugin_layers Request Audit Caches SharedLayer WebService Hierarchy Decision Boundary Routes Startup)
file(GLOB plugin_folders LIST_DIRECTORIES true "${root}/Plugin/*")
foreach(folder ${plugin_folders})
  get_filename_component(name "${folder}" NAME)
  if(IS_DIRECTORY "${folder}" AND NOT name IN_LIST plugin_layers)
    message("Plugin/${name}/ is not in the list of the folders of Plugin/")
    math(EXPR violations "${violations} + 1")
  endif()
endforeach()

foreach(layer ${plugin_layers})
  list(FIND plugin_layers ${layer} rank)
  file(GLOB sources "${root}/Plugin/${layer}/*.h" "${root}/Plugin/${layer}/*.cpp")
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      set(resolved "")
      foreach(folder "${root}/Plugin/${layer}" "${root}")
        if(NOT resolved AND EXISTS "${folder}/${included}" AND NOT IS_DIRECTORY "${folder}/${included}")
          get_filename_component(resolved "${folder}/${included}" REALPATH)
        endif()
      endforeach()
      if(NOT resolved)
        continue()
      endif()
      file(RELATIVE_PATH relative "${root}" "${resolved}")
      if(relative MATCHES "^Plugin/([^/]+)/")
        list(FIND plugin_layers ${CMAKE_MATCH_1} target_rank)
        if(target_rank GREATER rank)
          file(RELATIVE_PATH shown "${root}" "${source}")
          message("${shown} includes \"${included}\", which is in Plugin/${CMAKE_MATCH_1}/")
          math(EXPR violations "${violations} + 1")
        endif()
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
