# Writes the desktop entry DESKTOP_ENTRY_OUTPUT from DESKTOP_ENTRY_TEMPLATE
# for the program at DESKTOP_ENTRY_PROGRAM: its Exec quotes the path by the
# desktop-entry rules when the path needs it (the argument's double quotes
# with \ " ` $ escaped, then the backslashes of a string value doubled), and
# a path with a line break or a tab is refused. Included at configure time,
# and run with cmake -P by the entry's test.
set(_program "${DESKTOP_ENTRY_PROGRAM}")
if(_program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(TESSARY_DESKTOP_EXEC "${_program}")
elseif(_program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the program path holds a control character: ${_program}")
else()
  set(_quoted "${_program}")
  foreach(_c "\\" "\"" "`" "$")
    string(REPLACE "${_c}" "\\${_c}" _quoted "${_quoted}")
  endforeach()
  string(REPLACE "\\" "\\\\" TESSARY_DESKTOP_EXEC "\"${_quoted}\"")
endif()
set(TESSARY_PRODUCT "Tessary")
configure_file("${DESKTOP_ENTRY_TEMPLATE}" "${DESKTOP_ENTRY_OUTPUT}" @ONLY)
