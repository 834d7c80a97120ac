# Run by the ui_qmllint test: lints every QML module, then the Quick Test
# files, then checks that texts from outside are plain.
#   -D BINARY_DIR=<build tree> -D LINT_TARGET=all_qmllint|"" -D QMLLINT=<qmllint>
#   -D IMPORT_DIR=<qml output folder> -D FILES=<file>|<file>...
#   -D PYTHON=<python3> -D PLAIN_TEXT_LINT=<qml_plain_text_lint.py> -D QML_SOURCE_DIR=<ui>
set(failed FALSE)

if(LINT_TARGET)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target ${LINT_TARGET}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "qmllint found problems in the QML modules (exit ${status})")
    set(failed TRUE)
  endif()
endif()

string(REPLACE "|" ";" files "${FILES}")
if(files)
  execute_process(COMMAND ${QMLLINT} -I ${IMPORT_DIR} ${files} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "qmllint found problems in the Quick Test files (exit ${status})")
    set(failed TRUE)
  endif()
endif()

# A text from outside rendered as rich text fetches what its markup names
# and can hide or restyle itself: every such text is plain.
if(PLAIN_TEXT_LINT)
  execute_process(COMMAND ${PYTHON} ${PLAIN_TEXT_LINT} ${QML_SOURCE_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "a Text, Label or TextEdit with text from outside lacks textFormat PlainText (exit ${status})")
    set(failed TRUE)
  endif()
endif()

if(failed)
  message(FATAL_ERROR "ui_qmllint failed")
endif()
message(STATUS "ui_qmllint: clean")
