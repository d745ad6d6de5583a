# Run by `cmake --install`: the menu entry with Exec= naming the installed program, then the
# entry installed. A path with a space or another character the desktop entry format reserves is
# quoted as the format asks, so that a prefix like "/opt/my apps" still starts the program.
#
# In: BRIMTALA_ENTRY_IN, BRIMTALA_ENTRY (the file to write; its name is the installed one),
# BRIMTALA_PROGRAM and BRIMTALA_APPS_DIR (both under the prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${BRIMTALA_PROGRAM}")
set(exec "${program}")
if(program MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
  # In a quoted argument a backslash, double quote, backquote and dollar take a backslash.
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" exec "${program}")
  set(exec "\"${exec}\"")
endif()
# Then the escapes of any text value: each backslash is written twice; and a percent sign, which
# would start a field code, is written twice.
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" BRIMTALA_EXEC "${exec}")
configure_file("${BRIMTALA_ENTRY_IN}" "${BRIMTALA_ENTRY}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BRIMTALA_APPS_DIR}" TYPE FILE
  FILES "${BRIMTALA_ENTRY}")
