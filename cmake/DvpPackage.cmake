# What ships, made by CPack from what `cmake --install` lays out:
#
#   native Linux   cpack -G DEB   deltadvp_<version>~deb<N>_<arch>.deb: the library with its
#                                 soname, the headers, dvp and its manual page, README and docs/,
#                                 copyright, changelog; built on Debian N, for Debian N
#   Windows        cpack -G ZIP   deltadvp-<version>-win32.zip: bin/ with DeltaDVP.dll, dvp.exe
#                                 and every DLL they load, include/, lib/, README.md, docs/,
#                                 copyright
#
# cmake/DvpInstall.cmake installs the library, its headers and the DLLs it loads; this file adds
# dvp, the DLLs dvp adds, and the documents. Include it after host/.
include(GNUInstallDirs)
set(DVP_PACKAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/package)
set(DVP_PACKAGE_CONTACT "DeltaDVP maintainers <maintainers@users.noreply.c-seed-adae7d8e.example>")

# The files this adds beside the library, relative to the install prefix: tests/exports checks
# that `cmake --install` lays out exactly the library's set and these.
set(DVP_PACKAGE_INSTALLED)
# The documents the README links to go beside it, in docs/, so its links hold in the package.
file(GLOB dvp_docs RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md
    ${CMAKE_SOURCE_DIR}/docs/*.png)
# A build of what users run: the package tests (tests/package) use it.
if(NOT CMAKE_CROSSCOMPILING AND NOT DVP_SANITIZE AND NOT DVP_LINUX_I386 AND NOT DVP_FUZZ)
    set(DVP_PACKAGE_DEB ON)
else()
    set(DVP_PACKAGE_DEB OFF)
endif()

get_property(DVP_SERVE_BUILT GLOBAL PROPERTY DVP_SERVE_BUILT)

# A licence the Windows ZIP ships, "FROM:NAME": FROM installed as licenses/NAME; a missing one
# stops the configure.
macro(dvp_install_licence spec)
    string(REPLACE ":" ";" _dvp_licence ${spec})
    list(GET _dvp_licence 0 _dvp_from)
    list(GET _dvp_licence 1 _dvp_to)
    if(NOT EXISTS ${_dvp_from})
        message(FATAL_ERROR "${_dvp_from} is missing: the Windows ZIP ships it as licenses/${_dvp_to}")
    endif()
    install(FILES ${_dvp_from} DESTINATION licenses RENAME ${_dvp_to})
    list(APPEND DVP_PACKAGE_INSTALLED licenses/${_dvp_to})
endmacro()

if(TARGET dvp)
    install(TARGETS dvp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND DVP_PACKAGE_INSTALLED ${CMAKE_INSTALL_BINDIR}/dvp${CMAKE_EXECUTABLE_SUFFIX})
    if(WIN32)
        # Qt Network, found by cmake/DvpQtCore.cmake: dvp.exe loads it beside Qt Core and libgcc.
        install(FILES ${DVP_WINDOWS_HOST_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
        foreach(dll IN LISTS DVP_WINDOWS_HOST_DLLS)
            get_filename_component(dll ${dll} NAME)
            list(APPEND DVP_PACKAGE_INSTALLED ${CMAKE_INSTALL_BINDIR}/${dll})
        endforeach()
        # The licences of what dvp.exe holds built in, as host/ lists them (copyright-windows
        # names them).
        get_property(dvp_exe_licences GLOBAL PROPERTY DVP_WINDOWS_HOST_LICENCES)
        foreach(licence ${dvp_exe_licences})
            dvp_install_licence(${licence})
        endforeach()
    endif()
endif()

if(WIN32)
    # The ZIP's top folder: what a Windows user opens first, then the licences of the DLLs.
    file(READ ${DVP_PACKAGE_SOURCE_DIR}/copyright dvp_copyright)
    file(READ ${DVP_PACKAGE_SOURCE_DIR}/copyright-windows dvp_copyright_windows)
    file(WRITE ${CMAKE_BINARY_DIR}/package/copyright.txt "${dvp_copyright}${dvp_copyright_windows}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${DVP_PACKAGE_SOURCE_DIR}/copyright ${DVP_PACKAGE_SOURCE_DIR}/copyright-windows)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/package/copyright.txt DESTINATION .)
    list(APPEND DVP_PACKAGE_INSTALLED README.md copyright.txt)
    foreach(doc ${dvp_docs})
        install(FILES ${CMAKE_SOURCE_DIR}/${doc} DESTINATION docs)
        list(APPEND DVP_PACKAGE_INSTALLED ${doc})
    endforeach()
    foreach(licence /usr/share/common-licenses/LGPL-3:LGPL-3.txt /usr/share/common-licenses/GPL-3:GPL-3.txt
            /usr/share/doc/gcc-mingw-w64-base/copyright:gcc-mingw-w64-copyright.txt)
        dvp_install_licence(${licence})
    endforeach()
else()
    # Debian's places: /usr/share/doc/<package>/ for the documents, gzip -9n for what is
    # compressed (no time stamp in the header), the lintian overrides under their package name.
    set(dvp_docdir ${CMAKE_INSTALL_DATADIR}/doc/deltadvp)
    # The package depends on the sonames of the release it is built on (cpp-httplib's changes
    # with each release), so it installs on that release alone: its version names the release
    # as packages built for one Debian release commonly do, e.g. 1.0.0~deb13 (before 1.0.0, and
    # the Debian 12 build before the Debian 13 one, so upgrading the system upgrades it).
    #
    # dvp_os_release(KEY VAR): KEY's value in /etc/os-release, empty without it.
    function(dvp_os_release key var)
        set(value "")
        if(EXISTS /etc/os-release)
            file(STRINGS /etc/os-release line REGEX "^${key}=")
            string(REGEX REPLACE "^${key}=\"?([^\"]*)\"?$" "\\1" value "${line}")
        endif()
        set(${var} "${value}" PARENT_SCOPE)
    endfunction()
    dvp_os_release(ID dvp_os_id)
    dvp_os_release(VERSION_ID dvp_os_version)
    dvp_os_release(VERSION_CODENAME dvp_os_codename)
    if(dvp_os_id STREQUAL "debian" AND dvp_os_version MATCHES "^[0-9]+$")
        set(dvp_release_default deb${dvp_os_version})
    else()
        set(dvp_release_default "")
    endif()
    set(DVP_DEB_RELEASE "${dvp_release_default}" CACHE STRING
        "The release the Debian package is built for, as its version's suffix (deb12, deb13); empty for none")
    if(DVP_DEB_RELEASE)
        set(DVP_DEB_VERSION ${PROJECT_VERSION}~${DVP_DEB_RELEASE})
    else()
        set(DVP_DEB_VERSION ${PROJECT_VERSION})
    endif()

    # The changelog as shipped: for a release's build, the newest entry carries the package's
    # version and the release's name, and says which build it is.
    find_program(DVP_GZIP gzip REQUIRED)
    file(READ ${DVP_PACKAGE_SOURCE_DIR}/changelog dvp_changelog_source)
    set(dvp_changelog_text ${CMAKE_BINARY_DIR}/package/changelog)
    if(DVP_DEB_RELEASE)
        if(NOT dvp_os_codename)
            set(dvp_os_codename unstable)
        endif()
        string(REGEX REPLACE "^deb" "" dvp_release_number ${DVP_DEB_RELEASE})
        string(REGEX REPLACE "^deltadvp \\(${PROJECT_VERSION}\\) [a-z-]+;([^\n]*\n\n)"
            "deltadvp (${DVP_DEB_VERSION}) ${dvp_os_codename};\\1  * Built for Debian ${dvp_release_number} (${dvp_os_codename}), against its libraries.\n"
            dvp_changelog_source "${dvp_changelog_source}")
    endif()
    file(WRITE ${dvp_changelog_text} "${dvp_changelog_source}")
    set(dvp_changelog ${CMAKE_BINARY_DIR}/package/changelog.gz)
    add_custom_command(OUTPUT ${dvp_changelog}
        COMMAND ${DVP_GZIP} -9nc ${dvp_changelog_text} > ${dvp_changelog}
        DEPENDS ${dvp_changelog_text} VERBATIM)
    add_custom_target(dvp_changelog ALL DEPENDS ${dvp_changelog})
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${DVP_PACKAGE_SOURCE_DIR}/copyright ${dvp_changelog}
        DESTINATION ${dvp_docdir})
    set(DVP_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    configure_file(${DVP_PACKAGE_SOURCE_DIR}/lintian-overrides.in ${CMAKE_BINARY_DIR}/package/deltadvp @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/deltadvp DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
    list(APPEND DVP_PACKAGE_INSTALLED ${dvp_docdir}/README.md ${dvp_docdir}/copyright
        ${dvp_docdir}/changelog.gz ${CMAKE_INSTALL_DATADIR}/lintian/overrides/deltadvp)
    foreach(doc ${dvp_docs})
        install(FILES ${CMAKE_SOURCE_DIR}/${doc} DESTINATION ${dvp_docdir}/docs)
        list(APPEND DVP_PACKAGE_INSTALLED ${dvp_docdir}/${doc})
    endforeach()

    # dvp serve as a service: the template unit, one instance a line, and the example config
    # it reads from /etc/dvp/LINE.toml.
    if(TARGET dvp AND DVP_SERVE_BUILT)
        install(FILES ${DVP_PACKAGE_SOURCE_DIR}/dvp-serve@.service DESTINATION lib/systemd/system)
        install(FILES ${DVP_PACKAGE_SOURCE_DIR}/line1.toml DESTINATION ${dvp_docdir}/examples)
        list(APPEND DVP_PACKAGE_INSTALLED lib/systemd/system/dvp-serve@.service
            ${dvp_docdir}/examples/line1.toml)
    endif()

    # The changelog's newest entry names the version the package carries.
    file(STRINGS ${DVP_PACKAGE_SOURCE_DIR}/changelog dvp_changelog_top LIMIT_COUNT 1)
    if(NOT dvp_changelog_top MATCHES "^deltadvp \\(${PROJECT_VERSION}\\) ")
        message(WARNING "cmake/package/changelog has no entry for ${PROJECT_VERSION} at its top")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DVP_PACKAGE_SOURCE_DIR}/changelog)

    # The manual page, from the help texts of the dvp just built (cmake/DvpManPage.cmake). It runs
    # dvp at build time, so only in builds whose dvp runs as users run it.
    find_program(DVP_HELP2MAN help2man)
    if(TARGET dvp AND DVP_PACKAGE_DEB AND DVP_HELP2MAN)
        set(dvp_man ${CMAKE_BINARY_DIR}/package/dvp.1.gz)
        configure_file(${DVP_PACKAGE_SOURCE_DIR}/dvp.h2m.in ${CMAKE_BINARY_DIR}/package/dvp.h2m @ONLY)
        add_custom_command(OUTPUT ${dvp_man}
            COMMAND ${CMAKE_COMMAND} -DDVP=$<TARGET_FILE:dvp> -DHELP2MAN=${DVP_HELP2MAN}
                    -DGZIP=${DVP_GZIP} -DVERSION=${PROJECT_VERSION}
                    -DINCLUDE=${CMAKE_BINARY_DIR}/package/dvp.h2m -DWORK=${CMAKE_BINARY_DIR}/package/man
                    -DOUTPUT=${dvp_man} -P ${CMAKE_CURRENT_LIST_DIR}/DvpManPage.cmake
            DEPENDS dvp ${CMAKE_CURRENT_LIST_DIR}/DvpManPage.cmake ${CMAKE_BINARY_DIR}/package/dvp.h2m
            COMMENT "Writing the dvp manual page from its --help texts" VERBATIM)
        add_custom_target(dvp_manpage ALL DEPENDS ${dvp_man})
        install(FILES ${dvp_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        list(APPEND DVP_PACKAGE_INSTALLED ${CMAKE_INSTALL_MANDIR}/man1/dvp.1.gz)
    elseif(TARGET dvp AND DVP_PACKAGE_DEB)
        message(STATUS "help2man not found: no manual page for dvp, and no Debian package tests")
    endif()
endif()

# CPack: the package's name, version and description, for both generators.
set(CPACK_PACKAGE_NAME deltadvp)
set(CPACK_PACKAGE_VENDOR "DeltaDVP maintainers")
set(CPACK_PACKAGE_CONTACT ${DVP_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Delta DVP PLC driver for HMI runtimes, with the dvp command")
set(CPACK_PACKAGE_DESCRIPTION
    "DeltaDVP is the communication driver an HMI runtime loads to talk to Delta\n"
    "DVP-series PLCs over a serial line in Modbus ASCII: it plans merged block\n"
    "reads, schedules writes and one-shot reads, checks every answer and keeps a\n"
    "mirror of the PLC's memory for the runtime's screens.\n"
    "\n"
    "This package holds the library, its public headers and the dvp command,\n"
    "which loads the library as a runtime does: it polls a PLC on a serial port or\n"
    "a serial device server, simulates a PLC on a pseudo-terminal, and runs a demo\n"
    "of both.\n"
    "\n"
    "dvp serve runs a PLC line as a service (a systemd unit, dvp-serve@.service):\n"
    "a live page of the PLC's values with writes, a Modbus TCP gateway that lets\n"
    "SCADA and HMI clients read and write the serial PLC, and an MQTT bridge that\n"
    "publishes its values to a broker and takes sets from it.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
# Debug information stays in the build tree; what ships is stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win32)
    set(CPACK_PACKAGE_FILE_NAME deltadvp-${PROJECT_VERSION}-win32)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_NAME deltadvp)
    set(CPACK_DEBIAN_PACKAGE_VERSION ${DVP_DEB_VERSION})
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DVP_PACKAGE_CONTACT})
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The dependencies as dpkg-shlibdeps finds them in the binaries; a shlibs file and the
    # ldconfig trigger for the library, so packages built against it depend on this version.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # And /bin/kill, which the unit's ExecReload runs: minimal systems have no procps.
    if(TARGET dvp AND DVP_SERVE_BUILT)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
    endif()
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DvpDebTriggers.cmake)
endif()
include(CPack)
