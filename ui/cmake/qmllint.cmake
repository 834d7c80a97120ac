# Run by the ui_qmllint test: lints every QML module, then the Quick Test files.
#   -D BINARY_DIR=<build tree> -D LINT_TARGET=all_qmllint|"" -D QMLLINT=<qmllint>
#   -D IMPORT_DIR=<qml output folder> -D FILES=<file>|<file>...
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

if(failed)
  message(FATAL_ERROR "ui_qmllint failed")
endif()
message(STATUS "ui_qmllint: clean")
