# Provides Dvp::QtCore for the three targets: native Linux, 32-bit x86 Linux (-m32 with the
# amd64 headers and Debian's i386 runtime) and i686 Windows (a cross-built Qt prefix).
if(TARGET Dvp::QtCore)
    return()
endif()

if(WIN32)
    # The prefix that scripts/build-qt-mingw.sh fills; cmake/i686-w64-mingw32.cmake names it.
    if(NOT EXISTS ${DVP_QT_MINGW_PREFIX}/lib/cmake/Qt5Core/Qt5CoreConfig.cmake)
        message(FATAL_ERROR "No Qt Core for i686-w64-mingw32 in '${DVP_QT_MINGW_PREFIX}': "
            "run scripts/build-qt-mingw.sh, or set DVP_QT_MINGW_PREFIX to such a prefix")
    endif()
    find_package(Qt5Core 5.15 REQUIRED PATHS ${DVP_QT_MINGW_PREFIX} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    add_library(Dvp::QtCore INTERFACE IMPORTED GLOBAL)
    set_target_properties(Dvp::QtCore PROPERTIES INTERFACE_LINK_LIBRARIES Qt5::Core)
    # The DLLs every executable of the build loads, in the one folder the tests' WINEPATH names.
    get_target_property(DVP_QT5CORE_DLL Qt5::Core IMPORTED_LOCATION_RELEASE)
    set(DVP_WINDOWS_RUNTIME_DLLS ${DVP_QT5CORE_DLL} ${DVP_MINGW_RUNTIME_DLLS})
    file(COPY ${DVP_WINDOWS_RUNTIME_DLLS} DESTINATION ${DVP_WINDOWS_RUNTIME_DIR})
    # The dvp command's module (Qt Network; its serial port is the Win32 one), from the same
    # prefix: found here, where the prefix's own paths need no re-rooting, so host/'s
    # find_package(Qt5 COMPONENTS ...) finds it as natively. Its DLL joins the runtime folder
    # for dvp.exe; the driver does not load it.
    list(APPEND CMAKE_FIND_ROOT_PATH ${DVP_QT_MINGW_PREFIX})
    set(DVP_WINDOWS_HOST_DLLS)
    foreach(_dvp_module Network)
        find_package(Qt5${_dvp_module} 5.15 QUIET PATHS ${DVP_QT_MINGW_PREFIX} NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
        if(TARGET Qt5::${_dvp_module})
            get_target_property(_dvp_dll Qt5::${_dvp_module} IMPORTED_LOCATION_RELEASE)
            list(APPEND DVP_WINDOWS_HOST_DLLS ${_dvp_dll})
        endif()
    endforeach()
    if(DVP_WINDOWS_HOST_DLLS)
        file(COPY ${DVP_WINDOWS_HOST_DLLS} DESTINATION ${DVP_WINDOWS_RUNTIME_DIR})
    endif()
    # Build-time tools (lrelease) run on the build machine: the native ones.
    set(DVP_QT_HOST_BIN /usr/lib/qt5/bin)
elseif(DVP_LINUX_I386)
    set(_qt_inc /usr/include/x86_64-linux-gnu/qt5)
    find_library(DVP_QT5CORE_I386 NAMES libQt5Core.so.5 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
    add_library(Dvp::QtCore SHARED IMPORTED GLOBAL)
    set_target_properties(Dvp::QtCore PROPERTIES
        IMPORTED_LOCATION ${DVP_QT5CORE_I386}
        INTERFACE_INCLUDE_DIRECTORIES "${_qt_inc};${_qt_inc}/QtCore"
        INTERFACE_COMPILE_DEFINITIONS "QT_CORE_LIB"
        INTERFACE_COMPILE_OPTIONS "-fPIC")
    set(DVP_QT_HOST_BIN /usr/lib/qt5/bin)
else()
    find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
    add_library(Dvp::QtCore INTERFACE IMPORTED GLOBAL)
    set_target_properties(Dvp::QtCore PROPERTIES INTERFACE_LINK_LIBRARIES Qt5::Core)
    set(DVP_QT_HOST_BIN /usr/lib/qt5/bin)
endif()
