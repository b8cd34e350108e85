# Page files made at build time by our own scripts: the text font and the wordmark and emblem images.
# Until the embedded-asset build (cmake/VelmarUi.cmake) provides velmar_ui_generate, a small stand-in
# writes the same files to the same folder so the page test host finds them.
if(NOT COMMAND velmar_ui_generate)
  function(velmar_ui_generate)
    cmake_parse_arguments(G "" "NAME;SCRIPT" "OUTPUTS;DEPENDS" ${ARGN})
    set(gen_dir ${CMAKE_BINARY_DIR}/ui-generated)
    list(TRANSFORM G_OUTPUTS PREPEND ${gen_dir}/ OUTPUT_VARIABLE abs_outputs)
    add_custom_command(OUTPUT ${abs_outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND /usr/bin/python3 ${G_SCRIPT} ${gen_dir}
      DEPENDS ${G_SCRIPT} ${G_DEPENDS}
      COMMENT "Making page files: ${G_NAME}"
      VERBATIM)
    add_custom_target(velmar_ui_gen_${G_NAME} ALL DEPENDS ${abs_outputs})
    set_property(GLOBAL APPEND PROPERTY VELMAR_UI_GENERATED_TARGETS velmar_ui_gen_${G_NAME})
  endfunction()
endif()

velmar_ui_generate(NAME page_font SCRIPT ${CMAKE_CURRENT_LIST_DIR}/font.py
  OUTPUTS assets/fonts/inter-latin.woff2)
velmar_ui_generate(NAME page_logos SCRIPT ${CMAKE_CURRENT_LIST_DIR}/logos.py
  OUTPUTS assets/logo-hero.png assets/logo-mark.webp)
