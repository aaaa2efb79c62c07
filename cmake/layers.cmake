# The layers of the agent's code, lowest first, and what each one uses. This
# table is the one place that says which layer may include which: the build makes
# one library of each layer linked to the layers it uses, and fails when a file
# includes the header of a layer its own does not name (cmake/check_includes.cmake).
#
#   ota_layer(<name> <path> [USES <layer>...] [LIBRARIES <target>...])
#
# A layer is the files directly in the folder <path> (not those of its
# subfolders), or the one file <path>, which then belongs to no folder's layer.
# It may use only layers declared before it, so no include runs back up and no
# two layers include each other. LIBRARIES are the outside libraries its code
# calls. The last layer is the entry: a program, not a library.
#
# Plain data: cmake/check_includes.cmake reads it in script mode too.

set(OTA_LAYERS "")

function(ota_layer name path)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES;LIBRARIES")
  if(name IN_LIST OTA_LAYERS)
    message(FATAL_ERROR "layer ${name} is declared twice")
  endif()
  foreach(used IN LISTS arg_USES)
    if(NOT used IN_LIST OTA_LAYERS)
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not declared below it")
    endif()
  endforeach()
  set(OTA_LAYERS ${OTA_LAYERS} ${name} PARENT_SCOPE)
  set(OTA_LAYER_${name}_PATH ${path} PARENT_SCOPE)
  set(OTA_LAYER_${name}_USES ${arg_USES} PARENT_SCOPE)
  set(OTA_LAYER_${name}_LIBRARIES ${arg_LIBRARIES} PARENT_SCOPE)
endfunction()

#         name      path                layers it includes           outside libraries
ota_layer(base      src)  # error.h, console, clock, fd, hex, text; settings.h.in, read by the entry only
ota_layer(system    src/system          USES base                    LIBRARIES PkgConfig::SYSTEMD)
ota_layer(http      src/http            USES base                    LIBRARIES PkgConfig::CURL ZLIB::ZLIB)
ota_layer(store     src/store           USES base http               LIBRARIES OpenSSL::Crypto PkgConfig::URING
                                                                              PkgConfig::ZSTD)
ota_layer(protocol  src/agent/protocol  USES base http               LIBRARIES PkgConfig::EXPAT)
ota_layer(agent     src/agent           USES base system store protocol)
# The device and the service the agent acts on, made of the store and the system.
ota_layer(device    src/device          USES base system http store agent)
ota_layer(main      src/main.cc         USES base system http store protocol agent device)

list(GET OTA_LAYERS -1 OTA_ENTRY_LAYER)

# Sets out_var to the absolute path of the layer's folder or file.
function(ota_layer_path layer out_var)
  set(path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../${OTA_LAYER_${layer}_PATH})
  cmake_path(NORMAL_PATH path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "layer ${layer}: there is no ${OTA_LAYER_${layer}_PATH}")
  endif()
  set(${out_var} ${path} PARENT_SCOPE)
endfunction()

# Sets out_var to the absolute paths of the layer's files (.h, .cc, .in), tests
# among them, in a stable order.
function(ota_layer_files layer out_var)
  ota_layer_path(${layer} path)
  if(NOT IS_DIRECTORY ${path})
    set(${out_var} ${path} PARENT_SCOPE)
    return()
  endif()
  # A new file reconfigures the build (script mode knows no configuring).
  set(configure_depends CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(configure_depends "")
  endif()
  file(GLOB files LIST_DIRECTORIES false ${configure_depends} ${path}/*.h ${path}/*.cc ${path}/*.in)
  # A file that is a layer of its own is not part of its folder's.
  foreach(other IN LISTS OTA_LAYERS)
    ota_layer_path(${other} other_path)
    if(NOT IS_DIRECTORY ${other_path})
      list(REMOVE_ITEM files ${other_path})
    endif()
  endforeach()
  list(SORT files)
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
