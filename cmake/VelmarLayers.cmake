# The core is built as one library per area, each linking only the areas below it. A library sees its
# own headers and those of the libraries it links, nothing else: its include folder
# (build/layers/<name>/) holds links to its own headers alone, so an include of an area above it is not
# found and fails to compile. No library puts the source tree itself on the include path.
#
#   velmar_layer(NAME lib SOURCES a.cpp... HEADERS a.hpp... [PUBLIC lib...] [PRIVATE lib...])
#
# PUBLIC: what its headers include (a consumer needs those headers too); PRIVATE: what only its
# sources include.
function(velmar_layer)
  cmake_parse_arguments(PARSE_ARGV 0 L "" "NAME" "SOURCES;HEADERS;PUBLIC;PRIVATE")
  add_library(${L_NAME} STATIC ${L_SOURCES})
  velmar_layer_headers(${L_NAME} PUBLIC ${L_HEADERS})
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()

# A layer made of one folder: every .cpp and .hpp below it.
function(velmar_folder_layer name folder)
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${folder}/*.cpp)
  file(GLOB_RECURSE _hdr CONFIGURE_DEPENDS ${folder}/*.hpp)
  velmar_layer(NAME ${name} SOURCES ${_src} HEADERS ${_hdr} ${ARGN})
endfunction()

# Gives a target (a layer, or a program with headers of its own) the include folder that holds its
# headers, under their paths in the source tree. PUBLIC or PRIVATE as for target_include_directories.
function(velmar_layer_headers target scope)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(h IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
    get_filename_component(dir ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${h} ${root}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
