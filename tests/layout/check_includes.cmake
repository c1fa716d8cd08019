# Checks every quoted #include of the sources against the folder map: a file may include the
# project folders its own folder is allowed, and no host module includes a subcommand's folder.
# Prints one line per fault (FILE:LINE: what) and fails when there is any.
#
#   cmake -DROOT=<source tree> -P check_includes.cmake
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED ROOT)
    message(FATAL_ERROR "check_includes: ROOT is not set")
endif()

# Folder, then the top folders its files may include. tests/ and bench/ reach everything.
set(rules
    "include/deltadvp|deltadvp"
    "protocol|deltadvp protocol"
    "address|deltadvp protocol address"
    "driver|deltadvp protocol address driver planning cache exports"
    "planning|deltadvp protocol address driver planning cache exports"
    "cache|deltadvp protocol address driver planning cache exports"
    "exports|deltadvp protocol address driver planning cache exports"
    "sim|deltadvp protocol address sim"
    "host|deltadvp protocol address sim host")
# Folders of one subcommand each: their files are that command's and nobody else's.
set(command_only_folders host/addr host/demo host/frame host/sim host/version)

set(faults 0)
foreach(rule IN LISTS rules)
    string(REPLACE "|" ";" rule "${rule}")
    list(GET rule 0 folder)
    list(GET rule 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
        get_filename_component(source_dir ${source} DIRECTORY)
        file(STRINGS ${ROOT}/${source} lines)
        set(line_no 0)
        foreach(line IN LISTS lines)
            math(EXPR line_no "${line_no} + 1")
            if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
                continue()
            endif()
            set(included ${CMAKE_MATCH_1})
            if(NOT included MATCHES "^([a-z_]+)/")
                continue() # a header beside the file, or one from a build folder
            endif()
            set(top ${CMAKE_MATCH_1})
            if(NOT top IN_LIST allowed)
                message("${source}:${line_no}: ${folder}/ may not include ${included}")
                math(EXPR faults "${faults} + 1")
                continue()
            endif()
            foreach(command_folder IN LISTS command_only_folders)
                if(included MATCHES "^${command_folder}/" AND NOT source_dir STREQUAL command_folder)
                    message("${source}:${line_no}: ${included} belongs to its subcommand alone")
                    math(EXPR faults "${faults} + 1")
                endif()
            endforeach()
        endforeach()
    endforeach()
endforeach()
if(faults GREATER 0)
    message(FATAL_ERROR "${faults} includes cross the folder map (docs/development.md)")
endif()
message(STATUS "every include keeps to the folder map")
