# Black-box tests of the External API: the headless program driven by a ZeroMQ client and by
# quillary6ctl, and the README's "Try it" commands run as written.
if(TARGET Quillary6 AND TARGET quillary6ctl)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  foreach(group ApiRequests ApiSession ReadmeTryIt)
    add_test(NAME program_${group}
      COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_api.py $<TARGET_FILE:Quillary6>
              $<TARGET_FILE:quillary6ctl> ${PROJECT_SOURCE_DIR}/README.md ${group})
    set_tests_properties(program_${group} PROPERTIES LABELS "program;blackbox" TIMEOUT 300)
    if(QX_SANITIZE)
      set_tests_properties(program_${group} PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE}")
    endif()
  endforeach()
endif()

# Black-box tests of scripts run with --run.
if(TARGET Quillary6)
  add_test(NAME program_Scripts
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_script.py $<TARGET_FILE:Quillary6> Scripts)
  set_tests_properties(program_Scripts PROPERTIES LABELS "program;blackbox" TIMEOUT 300)
  add_test(NAME program_ScriptProcessState
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_script.py $<TARGET_FILE:Quillary6> ScriptProcessState)
  set_tests_properties(program_ScriptProcessState PROPERTIES LABELS "program;blackbox" TIMEOUT 300)
endif()
