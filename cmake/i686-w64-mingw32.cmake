# 32-bit Windows, the host runtime's own platform: Debian's MinGW-w64 g++ 12 with its default
# win32 thread model, the compiler the cached Qt Core is built with (scripts/build-qt-mingw.sh).
# Code linked against that Qt must use the same compiler and ship its runtime DLLs. Executables
# of this build run under wine (scripts/wine-run.sh).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(DVP_MINGW_TRIPLE i686-w64-mingw32)
set(DVP_MINGW_THREADS win32)
# The suffixed names: the plain ones follow the alternatives system to either thread model.
set(CMAKE_C_COMPILER ${DVP_MINGW_TRIPLE}-gcc-${DVP_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${DVP_MINGW_TRIPLE}-g++-${DVP_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${DVP_MINGW_TRIPLE}-windres)
# CMake cannot derive the binutils prefix from the suffixed compiler names.
foreach(_dvp_tool ar ranlib nm objdump objcopy strip readelf addr2line dlltool)
    string(TOUPPER ${_dvp_tool} _dvp_var)
    set(CMAKE_${_dvp_var} /usr/bin/${DVP_MINGW_TRIPLE}-${_dvp_tool} CACHE FILEPATH "")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${DVP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt Core cross-built once per machine by scripts/build-qt-mingw.sh, found by cmake/DvpQtCore.cmake.
if(NOT DVP_QT_MINGW_PREFIX)
    if(DEFINED ENV{DVP_QT_MINGW_PREFIX})
        set(_dvp_qt_prefix $ENV{DVP_QT_MINGW_PREFIX})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_dvp_qt_prefix $ENV{XDG_CACHE_HOME}/deltadvp/qt5-mingw32)
    else()
        set(_dvp_qt_prefix $ENV{HOME}/.cache/deltadvp/qt5-mingw32)
    endif()
    set(DVP_QT_MINGW_PREFIX ${_dvp_qt_prefix} CACHE PATH "Qt 5.15 Core built for i686-w64-mingw32")
endif()

# The compiler's runtime DLLs that DeltaDVP.dll, Qt5Core.dll and every test executable load.
# The win32 model needs no libwinpthread-1.dll.
if(NOT DVP_MINGW_RUNTIME_DLLS)
    set(_dvp_dlls)
    foreach(_dvp_dll_name libgcc_s_dw2-1.dll libstdc++-6.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dvp_dll_name}
            OUTPUT_VARIABLE _dvp_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${_dvp_dll}" OR NOT EXISTS "${_dvp_dll}")
            message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${_dvp_dll_name}: install g++-mingw-w64-i686-win32")
        endif()
        get_filename_component(_dvp_dll "${_dvp_dll}" REALPATH)
        list(APPEND _dvp_dlls ${_dvp_dll})
    endforeach()
    set(DVP_MINGW_RUNTIME_DLLS ${_dvp_dlls} CACHE STRING "The MinGW runtime DLLs to ship")
endif()

# Tests run under wine, in a prefix of the build's own. WINEPATH holds only the build's runtime
# folder, where cmake/DvpQtCore.cmake copies Qt5Core.dll and the DLLs above: exactly what an
# integrator ships, so a missing one fails the tests too.
get_filename_component(_dvp_wine_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(DVP_WINDOWS_RUNTIME_DIR ${CMAKE_BINARY_DIR}/runtime)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_dvp_wine_run} --prefix ${CMAKE_BINARY_DIR}/wineprefix
    --path ${DVP_WINDOWS_RUNTIME_DIR} --)
