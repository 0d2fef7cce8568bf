# Black-box tests of the first start's import of what earlier products left in their data folders.
if(TARGET Quillary6)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME program_Migrate
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_migrate.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_Migrate PROPERTIES LABELS "program;blackbox" TIMEOUT 180)
endif()
