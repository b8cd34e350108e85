# The decor images of the animated background, drawn at build time by background_images.py.
set(_vmbg_decor assets/background/assets/decor)
set(_vmbg_outputs ${_vmbg_decor}/favicon-star.webp ${_vmbg_decor}/explosion.webp)
foreach(egg 23001 23002 23004 23012 23015 23032)
  list(APPEND _vmbg_outputs ${_vmbg_decor}/eggs/${egg}.webp)
endforeach()
foreach(obj 12144 12145 12787 15711 24955 303907 33006 38677 42026 42044 50099 50460 57207 82074 83023)
  list(APPEND _vmbg_outputs ${_vmbg_decor}/objects/${obj}.webp)
endforeach()
# The objects' sizes and blurs come from the bundle's own table.
velmar_ui_generate(NAME background SCRIPT ${CMAKE_CURRENT_LIST_DIR}/background_images.py OUTPUTS ${_vmbg_outputs}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../../launcher/ui/assets/background/background.js)
