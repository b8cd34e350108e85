# Page files made at build time by our own scripts: the text font and the wordmark and emblem images.

velmar_ui_generate(NAME page_font SCRIPT ${CMAKE_CURRENT_LIST_DIR}/font.py
  OUTPUTS assets/fonts/inter-latin.woff2)
velmar_ui_generate(NAME page_logos SCRIPT ${CMAKE_CURRENT_LIST_DIR}/logos.py
  OUTPUTS assets/logo-hero.png assets/logo-mark.webp)
