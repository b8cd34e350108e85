# Configures and builds the probe project: the generated files land in the pack and are remade when their
# input changes; a generated path that is also a page file stops the configure.
#   cmake -DSOURCE=<this folder> -DWORK=<scratch folder> -P check.cmake
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}/src PATTERN check.cmake EXCLUDE)
file(COPY ${SOURCE}/../../../../cmake ${SOURCE}/../../../../scripts/ui-assets DESTINATION ${WORK}/tree)
# The probe project includes ../../../../cmake/VelmarUi.cmake relative to itself: rebuild that layout.
set(src ${WORK}/tree/tests/launcher/config/ui_generate)
file(MAKE_DIRECTORY ${WORK}/tree/tests/launcher/config ${WORK}/tree/scripts)
file(RENAME ${WORK}/src ${src})
file(RENAME ${WORK}/tree/ui-assets ${WORK}/tree/scripts/ui-assets)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

function(pack_text var)
  execute_process(COMMAND /usr/bin/python3 -c
    "import json,struct,sys,brotli\nd=open(sys.argv[1],'rb').read();n=struct.unpack('<I',d[8:12])[0];h=json.loads(d[12:12+n]);b=d[12+n:]\nfor e in h['entries']: print(e['key'], repr(brotli.decompress(b[e['offset']:e['offset']+e['length']]).decode()))\nprint('hashes', len(h['script_hashes']))"
    ${WORK}/build/ui-assets/ui-assets.pack OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the pack")
  endif()
  set(${var} "${listing}" PARENT_SCOPE)
endfunction()

function(expect listing needle)
  string(FIND "${listing}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pack lacks ${needle}:\n${listing}")
  endif()
endfunction()

run(${CMAKE_COMMAND} -S ${src} -B ${WORK}/build -G Ninja)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
run(${CMAKE_COMMAND} --build ${WORK}/build --target velmar_ui_pack)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
pack_text(listing)
expect("${listing}" "/assets/probe.txt 'made: probe input\\n'")
expect("${listing}" "/assets/deep/probe.js")
expect("${listing}" "/index.html")
expect("${listing}" "hashes 1")

# A changed input of the generator reaches the pack on the next build.
file(WRITE ${src}/probe-input.txt "changed\n")
run(${CMAKE_COMMAND} --build ${WORK}/build --target velmar_ui_pack)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rebuild failed:\n${out}")
endif()
pack_text(listing)
expect("${listing}" "/assets/probe.txt 'made: changed\\n'")

run(${CMAKE_COMMAND} -S ${src} -B ${WORK}/build-shadow -G Ninja -DCHECK_SHADOW=ON)
if(rc EQUAL 0)
  message(FATAL_ERROR "a generated index.html beside launcher/ui's own was accepted")
endif()
string(FIND "${out}" "index.html is also a file of" at)
if(at EQUAL -1)
  message(FATAL_ERROR "unexpected configure error:\n${out}")
endif()
message(STATUS "velmar_ui_generate: ok")
