# Builds each probe target and passes only when every one fails because its upward header is not found.
# -DSOURCE_DIR=... -DBUILD_DIR=... -DTARGETS=a;b -DHEADERS=x.hpp;y.hpp (one header per target, in order)
set(failed "")

# A quoted include is looked up beside the including file before the include path: written relative to
# it ("../game/paths.hpp", "paths.hpp"), it would pass every layer. Project includes are written from the
# top of the tree.
file(GLOB_RECURSE sources ${SOURCE_DIR}/common/*.[ch]pp ${SOURCE_DIR}/packer/*.[ch]pp ${SOURCE_DIR}/launcher/*.[ch]pp)
foreach(f IN LISTS sources)
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"(common|launcher|packer)/")
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      list(APPEND failed "${rel}: ${line} is not written from the top of the tree")
    endif()
  endforeach()
endforeach()

list(LENGTH TARGETS n)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  list(GET TARGETS ${i} target)
  list(GET HEADERS ${i} header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${header}: No such file or directory" gcc_says)
  string(FIND "${out}" "'${header}' file not found" clang_says)
  if(rc EQUAL 0)
    list(APPEND failed "${target}: ${header} was found")
  elseif(gcc_says EQUAL -1 AND clang_says EQUAL -1)
    list(APPEND failed "${target}: failed for another reason:\n${out}")
  else()
    message(STATUS "${target}: refused ${header}")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n" failed "${failed}")
  message(FATAL_ERROR "upward includes that did not fail as they should:\n${failed}")
endif()
