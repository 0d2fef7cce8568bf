# Black-box tests of the headless mode: signals end it cleanly, a missing --run script does not.
if(TARGET Quillary6)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME program_Cli
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_cli.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_Cli PROPERTIES LABELS "program;blackbox" TIMEOUT 180)
endif()
