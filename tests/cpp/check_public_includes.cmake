# Fails when code outside the core names a header that is not public.
#
#   cmake -DROOT=<source root> [-DINTERNAL_BENCHES="a;b"] -P check_public_includes.cmake
#
# The include path already keeps the internal headers away from python/,
# the benches and include/busrover; a relative path ("../core/mdf/blocks.h")
# would still find them. So every quoted include there must name a public
# header ("busrover/..." under include/), a file beside the one including it,
# or, in python/, PyCXX ("CXX/...").
file(GLOB python_files ${ROOT}/python/*.cpp ${ROOT}/python/*.h)
file(GLOB bench_files ${ROOT}/bench/*.cpp)
file(GLOB_RECURSE public_files ${ROOT}/include/busrover/*.h)
foreach(bench ${bench_files})
  get_filename_component(name ${bench} NAME_WE)
  if(name IN_LIST INTERNAL_BENCHES)
    list(REMOVE_ITEM bench_files ${bench})
  endif()
endforeach()

set(failures "")
foreach(source ${python_files} ${bench_files} ${public_files})
  get_filename_component(dir ${source} DIRECTORY)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(header MATCHES "^busrover/" AND EXISTS ${ROOT}/include/${header})
      continue()
    endif()
    if(NOT source MATCHES "/include/busrover/")
      if(NOT header MATCHES "/" AND EXISTS ${dir}/${header})
        continue()
      endif()
      if(source MATCHES "/python/" AND header MATCHES "^CXX/")
        continue()
      endif()
    endif()
    file(RELATIVE_PATH shown ${ROOT} ${source})
    string(APPEND failures "  ${shown}: \"${header}\"\n")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "headers that are not public, outside the core:\n${failures}")
endif()
