# The layers of the tree, lowest first: a library links, and a file includes,
# only what lies in its own layer or below. Inside a layer the link graph
# orders the folders (it must stay acyclic). A folder belongs to the entry
# naming its longest prefix. Tests sit above the folder they test; only
# test files (*Tests.cpp, *Test.cpp, a tests/ folder) include testing/.
# docs/design.md ("Layers") shows the picture; zorvik_layers checks it.
set(ZORVIK_LAYERS
  "Platform=Platform"
  "quality library=ZorvikHEVCQuality"
  "helpers=ZorvikRebootHelper KaldrevianPowerHelper KaldrevianDisplayHelper ZorvikLogin"
  "Kaldrevian=Kaldrevian"
  "Windows client=WindowsRemoteClient"
  "application=Kaldrevian/Interface"
  "test support=testing Kaldrevian/Fuzz bench"
  "entry point=Zorvik")

function(zorvik_layer_targets dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zorvik_layer_targets(${sub} more)
    list(APPEND here ${more})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

# Writes every library's folder and links for the check, and registers it with the suite.
function(zorvik_layers_check)
  zorvik_layer_targets(${PROJECT_SOURCE_DIR} targets)
  set(graph "")
  foreach(layer IN LISTS ZORVIK_LAYERS)
    string(APPEND graph "layer\t${layer}\n")
  endforeach()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    if(NOT links)
      set(links "")
    endif()
    # Only the project's own targets matter; generator expressions name none of them here.
    set(own "")
    foreach(l IN LISTS links)
      if(TARGET ${l} AND NOT l MATCHES "::")
        list(APPEND own ${l})
      endif()
    endforeach()
    string(REPLACE ";" " " own "${own}")
    string(APPEND graph "target\t${t}\t${type}\t${dir}\t${own}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.graph CONTENT "${graph}")
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    add_test(NAME zorvik_layers COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check-layers.py
             --graph ${CMAKE_BINARY_DIR}/layers.graph --root ${PROJECT_SOURCE_DIR})
    set_tests_properties(zorvik_layers PROPERTIES TIMEOUT 120)
  else()
    message(WARNING "python3 is missing: the layer check zorvik_layers is not registered")
  endif()
endfunction()
