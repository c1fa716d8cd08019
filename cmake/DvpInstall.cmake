# What an integrator copies next to the host runtime, as `cmake --install` lays it out:
#
#   bin/DeltaDVP.dll, Qt5Core.dll, libgcc_s_dw2-1.dll, libstdc++-6.dll   (Windows)
#   lib/libDeltaDVP.dll.a (Windows import library), or on Linux
#   lib/<multiarch>/libDeltaDVP.so.1.0.0 with its soname link libDeltaDVP.so.1 and libDeltaDVP.so
#   include/DeltaDVP.h and the project headers it includes, in their source folders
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

# The public header at the top of include/, and every project header it includes, found by
# following its quoted includes, at its path relative to the source tree, where those includes
# look for it.
install(FILES ${CMAKE_SOURCE_DIR}/exports/DeltaDVP.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(_dvp_pending exports/DeltaDVP.h)
set(_dvp_seen)
while(_dvp_pending)
    list(POP_FRONT _dvp_pending _dvp_header)
    file(STRINGS ${CMAKE_SOURCE_DIR}/${_dvp_header} _dvp_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_dvp_line IN LISTS _dvp_lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _dvp_included "${_dvp_line}")
        if(EXISTS ${CMAKE_SOURCE_DIR}/${_dvp_included} AND NOT _dvp_included IN_LIST _dvp_seen)
            list(APPEND _dvp_seen ${_dvp_included})
            list(APPEND _dvp_pending ${_dvp_included})
            get_filename_component(_dvp_dir ${_dvp_included} DIRECTORY)
            install(FILES ${CMAKE_SOURCE_DIR}/${_dvp_included}
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${_dvp_dir})
        endif()
    endforeach()
endwhile()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/exports/DeltaDVP.h)
foreach(_dvp_header IN LISTS _dvp_seen)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_dvp_header})
endforeach()
