# Run at every build: writes the commit the sources are checked out at into
# OUTPUT as a C string macro, "unknown" outside a git checkout. The header
# is only rewritten when the commit changed, so an unchanged tree rebuilds
# nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit unknown)
endif()
file(WRITE "${OUTPUT}.new" "#define PLOVERKIT_GIT_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
