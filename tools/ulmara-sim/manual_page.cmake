# Writes the manual page of ulmara-sim from its --help text, so that the page
# and the program's own option table cannot differ.
#   cmake -DSIM=path/to/ulmara-sim -DVERSION=x.y -DOUT=ulmara-sim.1 -P manual_page.cmake
# The help text's layout: "usage: ..." first; an option starts at column 2
# with "--", its text starts at column 23 and goes on in lines indented to
# that column; lines indented further (the list of faults) keep their layout;
# unindented lines are notes on the whole program.
execute_process(COMMAND ${SIM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT help MATCHES "^usage: ")
  message(FATAL_ERROR "${SIM} --help failed (${rc})")
endif()

# troff needs its escape character, hyphens and leading dots neutralised.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(column "                       ")  # 23 spaces
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
set(notes "")
set(in_block OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^usage: " OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (--[^ ]+( [^ ]+)?)  +(.*)$")
    set(name "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_3}")
    if(in_block)
      string(APPEND options ".fi\n")
      set(in_block OFF)
    endif()
    roff(name "${name}")
    roff(text "${text}")
    string(REGEX REPLACE "^(\\\\-\\\\-[^ ]+) (.+)$" "\\1 \\\\fI\\2\\\\fR" name "${name}")
    string(APPEND options ".TP\n.B ${name}\n${text}\n")
  elseif(line MATCHES "^${column}  (.*)$")
    roff(text "  ${CMAKE_MATCH_1}")
    if(NOT in_block)
      string(APPEND options ".nf\n")
      set(in_block ON)
    endif()
    string(APPEND options "${text}\n")
  elseif(line MATCHES "^${column}([^ ].*)$")
    roff(text "${CMAKE_MATCH_1}")
    if(in_block)
      string(APPEND options ".fi\n")
      set(in_block OFF)
    endif()
    string(APPEND options "${text}\n")
  elseif(line MATCHES "^[^ ]")
    roff(text "${line}")
    string(APPEND notes "${text}\n")
  else()
    message(FATAL_ERROR "ulmara-sim --help: a line this page cannot place: '${line}'")
  endif()
endforeach()
if(in_block)
  string(APPEND options ".fi\n")
endif()

file(WRITE ${OUT} ".TH ULMARA\\-SIM 1 \"\" \"ulmara ${VERSION}\" \"User Commands\"
.SH NAME
ulmara\\-sim \\- simulated devices of an ultra\\-wideband locating system
.SH SYNOPSIS
.B ulmara\\-sim
[\\fIoptions\\fR]
.SH DESCRIPTION
ulmara\\-sim runs simulated devices that speak the whole device protocol, over TCP, on
pseudo\\-terminals and to discovery requests, for trying the library, the tools and a
plant's set\\-up without hardware. It prints where each front end listens, one line each,
then runs until interrupted (SIGINT or SIGTERM).
.SH OPTIONS
${options}.SH NOTES
${notes}.SH EXIT STATUS
.TP
.B 0
stopped by SIGINT or SIGTERM
.TP
.B 1
usage error
.TP
.B 2
a front end could not start (the reason on standard error)
.SH SEE ALSO
.BR ulmara (1)
")
