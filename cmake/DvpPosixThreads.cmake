# dvp_use_posix_threads(TARGET...): the targets are compiled and linked by the posix thread model
# twin of the toolchain's g++ (i686-w64-mingw32-g++-win32 -> -posix), whose library has
# std::thread, std::mutex and std::condition_variable; GCC 12's win32 model has none of them.
#
# Such an executable shares one process with DeltaDVP.dll and Qt5Core.dll, which load the win32
# model's libstdc++-6.dll. So it takes the posix model's libstdc++ and winpthread in statically
# (no second libstdc++-6.dll, no libwinpthread-1.dll) and keeps libgcc_s_dw2-1.dll, the one the
# DLLs load: with a static libgcc its frames are registered with that DLL's unwinder (crtbegin
# looks for a loaded libgcc_s_dw2-1.dll) while its own unwinder searches its own list, and every
# throw ends in abort(). The two models' libgcc_s_dw2-1.dll export the same functions.
set(DVP_POSIX_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/posix-model-g++.sh)

function(dvp_use_posix_threads)
    foreach(target ${ARGN})
        set_target_properties(${target} PROPERTIES
            CXX_COMPILER_LAUNCHER ${DVP_POSIX_LAUNCHER} CXX_LINKER_LAUNCHER ${DVP_POSIX_LAUNCHER})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            # Every winpthread object, so none of the later references reaches its import library.
            target_link_options(${target} PRIVATE -static-libstdc++
                -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic)
        endif()
    endforeach()
endfunction()
