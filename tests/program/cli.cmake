# Black-box tests of the headless mode: signals end it cleanly, a missing --run script does not, and
# simulated cameras are found (with the test build, which can set their configuration entries).
if(TARGET Quillary6)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME program_Cli
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_cli.py $<TARGET_FILE:Quillary6>
            $<$<TARGET_EXISTS:Quillary6_testhooks>:$<TARGET_FILE:Quillary6_testhooks>>)
  set_tests_properties(program_Cli PROPERTIES LABELS "program;blackbox" TIMEOUT 180)
endif()
