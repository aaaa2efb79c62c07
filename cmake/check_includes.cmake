# Checks the includes against the layers of cmake/layers.cmake: a file may
# include headers of its own layer and of the layers its layer uses, and a test
# (foo_test.cc) the test helpers under tests/ as well; only the entry may include
# the generated settings (settings.h), so that the layer libraries are the same
# for every build. Every file under src/ must
# be in a layer, and every layer a layer says it uses must be included by one of
# its files. Fails naming each break of these rules; otherwise touches STAMP.
#
#   cmake -DSTAMP=<file> -P cmake/check_includes.cmake
#
# Only quoted includes count. One is looked for as the compiler does: beside
# the including file, then under src/; a header generated from src/<name>.in
# belongs where its template does.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
get_filename_component(root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

foreach(layer IN LISTS OTA_LAYERS)
  ota_layer_files(${layer} files)
  set(files_of_${layer} ${files})
  foreach(file IN LISTS files)
    set("layer_of_${file}" ${layer})
  endforeach()
endforeach()

set(problems "")
file(GLOB_RECURSE sources LIST_DIRECTORIES false ${root}/src/*.h ${root}/src/*.cc ${root}/src/*.in)
foreach(file IN LISTS sources)
  if(NOT DEFINED "layer_of_${file}")
    file(RELATIVE_PATH shown ${root} ${file})
    string(APPEND problems "\n  ${shown} is in no layer: name its folder in cmake/layers.cmake")
  endif()
endforeach()

foreach(layer IN LISTS OTA_LAYERS)
  set(allowed ${layer} ${OTA_LAYER_${layer}_USES})
  if(OTA_LAYER_${layer}_USES)
    list(JOIN OTA_LAYER_${layer}_USES ", " uses)
    set(uses "uses only ${uses}")
  else()
    set(uses "uses no other layer")
  endif()
  set(included "")
  foreach(file IN LISTS files_of_${layer})
    file(RELATIVE_PATH shown ${root} ${file})
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      set(found "")
      foreach(candidate ${dir}/${header} ${root}/src/${header} ${root}/src/${header}.in)
        cmake_path(NORMAL_PATH candidate)
        if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
          set(found ${candidate})
          break()
        endif()
      endforeach()
      if(found STREQUAL "${root}/src/settings.h.in" AND NOT layer STREQUAL OTA_ENTRY_LAYER)
        string(APPEND problems "\n  ${shown} includes \"${header}\", the generated settings; "
                               "only the entry (${OTA_LAYER_${OTA_ENTRY_LAYER}_PATH}) reads "
                               "them and passes the values in")
      elseif(found AND DEFINED "layer_of_${found}")
        set(target "${layer_of_${found}}")
        list(APPEND included ${target})
        if(NOT target IN_LIST allowed)
          string(APPEND problems "\n  ${shown} includes \"${header}\" of the layer ${target}; "
                                 "the layer ${layer} ${uses}")
        endif()
      elseif(NOT found AND shown MATCHES "_test\\.cc$" AND EXISTS ${root}/tests/${header})
        # A test helper.
      else()
        string(APPEND problems "\n  ${shown} includes \"${header}\", which is in no layer")
      endif()
    endforeach()
  endforeach()
  foreach(used IN LISTS OTA_LAYER_${layer}_USES)
    if(NOT used IN_LIST included)
      string(APPEND problems "\n  the layer ${layer} says it uses ${used}, but none of its "
                             "files includes a header of ${used}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "includes that break the layers of cmake/layers.cmake:${problems}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
