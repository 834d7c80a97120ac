# format-check: whether every tracked C++ source matches .clang-format, and
# that no comment cites numbered sections instead of saying why
# (scripts/check-references). Changes nothing; run `clang-format -i` on the
# files it names to fix them.
# Not a test: a formatting slip should not fail the test run.
find_program(KESTRELLA_CLANG_FORMAT NAMES clang-format clang-format-14)
if(KESTRELLA_CLANG_FORMAT)
  add_custom_target(format-check
    COMMAND sh -c "git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 \"$0\" --dry-run -Werror"
            "${KESTRELLA_CLANG_FORMAT}"
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/check-references"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Checking the C++ sources against .clang-format and the comments for section numbers"
    VERBATIM)
endif()
