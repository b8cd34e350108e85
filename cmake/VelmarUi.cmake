# The page's files: launcher/ui/ plus the files made at build time, packed into one embedded asset pack
# (library velmar_ui_assets), and the program icons drawn at build time.
#
#   velmar_ui_generate(NAME <name> SCRIPT <python script> OUTPUTS <paths below launcher/ui> [DEPENDS ...])
#
# runs `/usr/bin/python3 <script> <gen_dir>`, which writes the outputs under ${CMAKE_BINARY_DIR}/ui-generated/;
# every declared output joins the embedded page files. A path that is also a file of launcher/ui/ is an error.

if(NOT DEFINED VELMAR_UI_SOURCE_DIR)
  set(VELMAR_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/launcher/ui)
endif()
set(VELMAR_UI_GENERATED_DIR ${CMAKE_BINARY_DIR}/ui-generated)
set(VELMAR_UI_PYTHON /usr/bin/python3)
set(VELMAR_UI_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR}/../scripts/ui-assets)
get_filename_component(VELMAR_UI_TOOLS_DIR ${VELMAR_UI_TOOLS_DIR} ABSOLUTE)

function(velmar_ui_generate)
  cmake_parse_arguments(G "" "NAME;SCRIPT" "OUTPUTS;DEPENDS" ${ARGN})
  if(NOT G_NAME OR NOT G_SCRIPT OR NOT G_OUTPUTS)
    message(FATAL_ERROR "velmar_ui_generate: NAME, SCRIPT and OUTPUTS are required")
  endif()
  if(G_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmar_ui_generate(${G_NAME}): unexpected arguments ${G_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(script ${G_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(known GLOBAL PROPERTY VELMAR_UI_GENERATED)
  set(abs_outputs "")
  foreach(out IN LISTS G_OUTPUTS)
    if(IS_ABSOLUTE "${out}" OR out MATCHES "(^|/)\\.\\.(/|$)" OR out MATCHES "^/")
      message(FATAL_ERROR "velmar_ui_generate(${G_NAME}): ${out} must be a relative path below launcher/ui")
    endif()
    if(EXISTS ${VELMAR_UI_SOURCE_DIR}/${out})
      message(FATAL_ERROR "velmar_ui_generate(${G_NAME}): ${out} is also a file of ${VELMAR_UI_SOURCE_DIR}")
    endif()
    if(out IN_LIST known)
      message(FATAL_ERROR "velmar_ui_generate(${G_NAME}): ${out} is declared twice")
    endif()
    list(APPEND abs_outputs ${VELMAR_UI_GENERATED_DIR}/${out})
  endforeach()
  set(deps "")
  foreach(d IN LISTS G_DEPENDS)
    if(TARGET ${d})
      list(APPEND deps ${d})
    else()
      get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND deps ${d})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${abs_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMAR_UI_GENERATED_DIR}
    COMMAND ${VELMAR_UI_PYTHON} ${script} ${VELMAR_UI_GENERATED_DIR}
    DEPENDS ${script} ${deps}
    COMMENT "Making page files: ${G_NAME}"
    VERBATIM)
  add_custom_target(velmar_ui_gen_${G_NAME} DEPENDS ${abs_outputs})
  set_property(GLOBAL APPEND PROPERTY VELMAR_UI_GENERATED ${G_OUTPUTS})
  set_property(GLOBAL APPEND PROPERTY VELMAR_UI_GENERATED_TARGETS velmar_ui_gen_${G_NAME})
endfunction()

# Runs once the whole source tree is read, so it sees every velmar_ui_generate call.
function(_velmar_ui_embed)
  get_property(rel GLOBAL PROPERTY VELMAR_UI_GENERATED)
  get_property(gen_targets GLOBAL PROPERTY VELMAR_UI_GENERATED_TARGETS)
  set(gen_files "")
  foreach(r IN LISTS rel)
    list(APPEND gen_files ${VELMAR_UI_GENERATED_DIR}/${r})
  endforeach()
  file(GLOB_RECURSE ui_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${VELMAR_UI_SOURCE_DIR}/*)
  set(out_dir ${CMAKE_BINARY_DIR}/ui-assets)
  set(pack ${out_dir}/ui-assets.pack)
  set(pack_cpp ${out_dir}/ui_assets_data.cpp)
  add_custom_command(OUTPUT ${pack} ${pack_cpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${VELMAR_UI_PYTHON} ${VELMAR_UI_TOOLS_DIR}/embed.py --ui-dir ${VELMAR_UI_SOURCE_DIR}
            --generated-dir ${VELMAR_UI_GENERATED_DIR} --pack ${pack} --cpp ${pack_cpp} -- ${rel}
    DEPENDS ${VELMAR_UI_TOOLS_DIR}/embed.py ${ui_files} ${gen_files} ${gen_targets}
    COMMENT "Embedding the page files"
    VERBATIM)
  add_custom_target(velmar_ui_pack DEPENDS ${pack} ${pack_cpp})
  if(VELMAR_UI_PACK_ONLY)
    return()
  endif()

  set(icon_cpp ${out_dir}/window_icon.cpp)
  add_custom_command(OUTPUT ${icon_cpp} ${CMAKE_BINARY_DIR}/icons/icon.ico ${CMAKE_BINARY_DIR}/icons/icon.icns
           ${CMAKE_BINARY_DIR}/icons/32x32.png ${CMAKE_BINARY_DIR}/icons/128x128.png
           ${CMAKE_BINARY_DIR}/icons/128x128@2x.png
    COMMAND ${VELMAR_UI_PYTHON} ${VELMAR_UI_TOOLS_DIR}/draw_icons.py ${CMAKE_BINARY_DIR} ${icon_cpp}
    DEPENDS ${VELMAR_UI_TOOLS_DIR}/draw_icons.py
    COMMENT "Drawing the program icons"
    VERBATIM)
  add_library(velmar_ui_assets STATIC ${pack_cpp} ${icon_cpp})
  # The pack goes in through .incbin: rebuild when it changes.
  set_source_files_properties(${pack_cpp} PROPERTIES OBJECT_DEPENDS ${pack})
  target_link_libraries(velmar_ui_assets PUBLIC velmar_config)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _velmar_ui_embed)
