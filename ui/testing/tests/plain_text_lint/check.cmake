# -D PYTHON=<python3> -D LINT=<qml_plain_text_lint.py> -D CASES=<this folder>
execute_process(COMMAND ${PYTHON} ${LINT} ${CASES}/rich_texts.qml.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "rich texts: exit ${status}, expected 1\n${out}")
endif()
foreach(finding ":8: Text" ":9: Label" ":12: TextEdit" ":16: Text" ":19: Text")
  string(FIND "${out}" "rich_texts.qml.txt${finding} " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "rich texts: no finding${finding}\n${out}")
  endif()
endforeach()
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "rich texts: ${count} findings, expected 5\n${out}")
endif()

execute_process(COMMAND ${PYTHON} ${LINT} ${CASES}/plain_texts.qml.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "plain texts: exit ${status}, expected 0\n${out}")
endif()
