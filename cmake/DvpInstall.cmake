# What an integrator copies next to the host runtime, as `cmake --install` lays it out:
#
#   bin/DeltaDVP.dll, Qt5Core.dll, libgcc_s_dw2-1.dll, libstdc++-6.dll   (Windows)
#   lib/libDeltaDVP.dll.a (Windows import library) or lib/libDeltaDVP.so (Linux)
#   include/DeltaDVP.h and the project headers it includes, in their source folders
#
# On Linux the system's Qt is used, so only the driver itself is installed.
include(GNUInstallDirs)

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
