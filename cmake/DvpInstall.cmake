# What an integrator copies next to the host runtime, as `cmake --install` lays it out:
#
#   bin/DeltaDVP.dll, Qt5Core.dll, libgcc_s_dw2-1.dll, libstdc++-6.dll   (Windows)
#   lib/libDeltaDVP.dll.a (Windows import library), or on Linux
#   lib/<multiarch>/libDeltaDVP.so.1.0.0 with its soname link libDeltaDVP.so.1 and libDeltaDVP.so
#   include/deltadvp/ (DeltaDVP.h, the records and the exported functions' headers), and
#   include/DeltaDVP.h, which forwards to it
#
# On Linux the system's Qt is used, so only the driver itself is installed. The dvp command and
# the documents beside it are installed by cmake/DvpPackage.cmake.

# Debian's library folder is lib/<multiarch> under /usr and /usr/local alike (both are on the
# loader's path), not only under /usr as GNUInstallDirs has it.
if(NOT WIN32 AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    set(_dvp_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
    if(NOT _dvp_multiarch)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
            OUTPUT_VARIABLE _dvp_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(_dvp_multiarch)
        set(CMAKE_INSTALL_LIBDIR lib/${_dvp_multiarch} CACHE PATH "Object code libraries (lib)")
    endif()
endif()
include(GNUInstallDirs)

if(NOT WIN32)
    # The soname carries the host interface's major version; DeltaDVP.dll keeps its plain name,
    # which the Windows runtime loads.
    set_target_properties(DeltaDVP PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

install(TARGETS DeltaDVP
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(WIN32)
    # The DLLs DeltaDVP.dll loads and the host does not bring: cmake/DvpQtCore.cmake collects
    # them, and the tests under wine find nothing else.
    install(FILES ${DVP_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The public interface, include/deltadvp/, as the folder it is; <DeltaDVP.h> at the top of
# include/ forwards to it for hosts that include it by its first name.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/deltadvp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/include/DeltaDVP.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
