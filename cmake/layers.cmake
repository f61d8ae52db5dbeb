# The layers, held by the build: a target's include root shows only the
# folders it may include, so a header of a layer it does not depend on is
# not found. Each folder is linked once into a root of its own under
# BUILD/layers; a target sees its own root and, through PUBLIC and
# INTERFACE links, the roots of the layers it depends on. The order itself
# is written down in scripts/check-layers.sh.

# quorvel_layer_root(NAME FOLDER...): the include root NAME, showing FOLDERs
# (paths relative to the project root) at their usual place. Returns the
# root's path in QUORVEL_LAYER_ROOT.
function(quorvel_layer_root name)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  foreach(folder IN LISTS ARGN)
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  set(QUORVEL_LAYER_ROOT ${root} PARENT_SCOPE)
endfunction()

# quorvel_layer(TARGET FOLDER): TARGET is the layer FOLDER. A library shows
# the folder to those who link it; a program sees only its own.
function(quorvel_layer target folder)
  quorvel_layer_root(${target} ${folder})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${QUORVEL_LAYER_ROOT})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${QUORVEL_LAYER_ROOT})
  else()
    target_include_directories(${target} PUBLIC ${QUORVEL_LAYER_ROOT})
  endif()
endfunction()
