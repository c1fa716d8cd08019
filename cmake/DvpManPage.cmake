# Writes the manual page dvp.1.gz from the help texts of the built dvp: help2man makes the
# page from `dvp --help`, and every subcommand that `dvp --help` lists gets a section made by
# help2man from its own `dvp SUBCOMMAND --help`. So the page says what --help says, and a new
# subcommand or option needs no edit here. Run at build time:
#
#   cmake -DDVP=<dvp> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DVERSION=<x.y.z> -DINCLUDE=<dvp.h2m>
#         -DWORK=<dir> -DOUTPUT=<dvp.1.gz> -P DvpManPage.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var DVP HELP2MAN GZIP VERSION INCLUDE WORK OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "DvpManPage: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/wrappers)

execute_process(COMMAND ${DVP} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "DvpManPage: ${DVP} --help failed (${rc})")
endif()

# The subcommands: the indented "name  summary" lines under "Subcommands:".
string(REGEX MATCH "\nSubcommands:\n(  [^\n]+\n)+" listing "${help}")
string(REGEX MATCHALL "\n  [a-z0-9-]+ +[^\n]+" entries "${listing}")
if(NOT entries)
    message(FATAL_ERROR "DvpManPage: `dvp --help` lists no subcommands:\n${help}")
endif()

# help2man runs a program by name; each subcommand gets a two-line wrapper that runs dvp with it.
function(dvp_subcommand_section name summary out_var)
    file(WRITE ${WORK}/dvp-${name} "#!/bin/sh\nexec '${DVP}' ${name} \"$@\"\n")
    file(COPY ${WORK}/dvp-${name} DESTINATION ${WORK}/wrappers
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    execute_process(COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} "--name=${summary}"
            ${WORK}/wrappers/dvp-${name}
        OUTPUT_VARIABLE page ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT page MATCHES "\n\\.SH SYNOPSIS\n")
        # A subcommand without a help text yet must not break the build; the page says so.
        message(WARNING "DvpManPage: `dvp ${name} --help` gives no help text (${rc}): ${err}")
        set(${out_var} ".SS \"dvp ${name}\"\n${summary}.\n" PARENT_SCOPE)
        return()
    endif()
    # The page's body from its synopsis on, its sections turned into headed paragraphs of one
    # subsection: man pages have only two levels of heading.
    string(FIND "${page}" "\n.SH SYNOPSIS\n" start)
    math(EXPR start "${start} + 14")
    string(SUBSTRING "${page}" ${start} -1 body)
    string(REPLACE "\n.SH DESCRIPTION\n" "\n.PP\n" body "\n${body}")
    string(REGEX REPLACE "\n\\.SH \"?([^\n\"]*)\"?\n" "\n.PP\n.B \\1\n" body "${body}")
    string(REGEX REPLACE "\n\\.SS \"?([^\n\"]*)\"?\n" "\n.PP\n.B \\1\n" body "${body}")
    string(REPLACE "\n.PP\n.B OPTIONS\n" "\n.PP\n.B Options:\n" body "${body}")
    # The synopsis names the subcommand, whether or not the usage line of its help does.
    if(NOT body MATCHES "^\n\\.B dvp\n(\\\\fI\\\\,)?${name}[ \\\\]")
        string(REGEX REPLACE "^\n\\.B [^\n]*\n" "\n.B \"dvp ${name}\"\n" body "${body}")
    endif()
    # help2man would take a line of the include file that starts with [ for a section name.
    string(REPLACE "\n[" "\n\\&[" body "${body}")
    set(${out_var} ".SS \"dvp ${name}\"${body}" PARENT_SCOPE)
endfunction()

file(READ ${INCLUDE} include_text)
set(sections "[SUBCOMMANDS]\n")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\n  ([a-z0-9-]+) +(.*)$" "\\1" name "${entry}")
    string(REGEX REPLACE "^\n  ([a-z0-9-]+) +(.*)$" "\\2" summary "${entry}")
    dvp_subcommand_section(${name} "${summary}" section)
    string(APPEND sections "${section}\n")
endforeach()
file(WRITE ${WORK}/dvp.h2m "${include_text}\n${sections}")

execute_process(COMMAND ${HELP2MAN} --no-info --version-string=${VERSION}
        "--name=poll a Delta DVP PLC through the DeltaDVP driver, and simulate one"
        --include=${WORK}/dvp.h2m --output=${WORK}/dvp.1 ${DVP}
    ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "DvpManPage: help2man failed (${rc}): ${err}")
endif()
# -n: no name or time stamp in the header, so the package is reproducible.
execute_process(COMMAND ${GZIP} -9nc ${WORK}/dvp.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "DvpManPage: gzip failed (${rc})")
endif()
