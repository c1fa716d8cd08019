# Installs a build into a scratch prefix and checks what lands there: exactly the expected
# binaries and headers; then compiles a host source against that include/ folder alone.
#
#   cmake -DBUILD_DIR=<dir> -DPREFIX=<dir> -DEXPECTED=<a|b|...> -DCXX=<compiler>
#         -DCXX_FLAGS=<a|b|...> -DQT_INCLUDES=<a|b|...> -DCONSUMER=<file.cpp> -P check_install.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var BUILD_DIR PREFIX EXPECTED CXX CONSUMER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_install: ${var} is not set")
    endif()
endforeach()
# Lists come with | as separator: CTest would split them at ;.
foreach(var EXPECTED CXX_FLAGS QT_INCLUDES)
    string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
message(STATUS "installed: ${installed}")
set(missing ${EXPECTED})
list(REMOVE_ITEM missing ${installed})
set(extra)
foreach(file IN LISTS installed)
    if(NOT file IN_LIST EXPECTED)
        list(APPEND extra ${file})
    endif()
endforeach()
if(missing OR extra)
    message(FATAL_ERROR "cmake --install lays out the wrong set\n  missing: ${missing}\n"
        "  not expected: ${extra}")
endif()

set(args)
foreach(dir IN LISTS QT_INCLUDES)
    list(APPEND args -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${CXX_FLAGS} -std=c++17 -fsyntax-only
        -I${PREFIX}/include ${args} ${CONSUMER}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a host source does not compile against the installed headers:\n${out}")
endif()
