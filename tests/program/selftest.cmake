# Black-box tests of the self-test mode and of the controller's start and stop around it.
if(TARGET Quillary6 AND TARGET qxapp)
  add_executable(Quillary6_selftestfail ${PROJECT_SOURCE_DIR}/app/main.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest_inject.cpp)
  target_link_libraries(Quillary6_selftestfail PRIVATE qxapp)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME program_SelfTest
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_selftest.py
            $<TARGET_FILE:Quillary6> $<TARGET_FILE:Quillary6_selftestfail>)
  set_tests_properties(program_SelfTest PROPERTIES LABELS "program;blackbox" TIMEOUT 180)
endif()
