# Page files made at build time by our own scripts: the text font and the wordmark and emblem images.

# The variable Inter of the npm package (scripts/setup installs it next to font.py) and Debian's variable
# Inter for the page's symbols.
set(_vm_font_source ${CMAKE_CURRENT_LIST_DIR}/node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2)
velmar_ui_generate(NAME page_font SCRIPT ${CMAKE_CURRENT_LIST_DIR}/font.py
  OUTPUTS assets/fonts/inter-latin.woff2
  DEPENDS ${_vm_font_source} /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf)

# Every character of the page's texts and icons must be in that font: the build stops otherwise.
file(GLOB_RECURSE _vm_page_texts CONFIGURE_DEPENDS
  ${VELMAR_UI_SOURCE_DIR}/*.html ${VELMAR_UI_SOURCE_DIR}/*.js ${VELMAR_UI_SOURCE_DIR}/*.css)
set(_vm_font_stamp ${VELMAR_UI_GENERATED_DIR}/font-check.stamp)
add_custom_command(OUTPUT ${_vm_font_stamp}
  COMMAND ${VELMAR_UI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/font_check.py
          --font ${VELMAR_UI_GENERATED_DIR}/assets/fonts/inter-latin.woff2
          --ui-dir ${VELMAR_UI_SOURCE_DIR} --stamp ${_vm_font_stamp}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/font_check.py ${VELMAR_UI_GENERATED_DIR}/assets/fonts/inter-latin.woff2
          ${_vm_page_texts} velmar_ui_gen_page_font
  COMMENT "Checking the page's characters against its font"
  VERBATIM)
add_custom_target(velmar_ui_font_check ALL DEPENDS ${_vm_font_stamp})

velmar_ui_generate(NAME page_logos SCRIPT ${CMAKE_CURRENT_LIST_DIR}/logos.py
  OUTPUTS assets/logo-hero.png assets/logo-mark.webp)
