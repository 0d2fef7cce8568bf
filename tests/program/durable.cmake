# Black-box tests of what survives a kill or a stop during downloads and a damaged catalogue.
if(TARGET Quillary6 AND TARGET quillary6ctl)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  foreach(group KilledDownloads StoppedDownloads LostCamera DamagedCatalogue)
    add_test(NAME program_${group}
      COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_durable.py $<TARGET_FILE:Quillary6>
              $<TARGET_FILE:quillary6ctl> ${PROJECT_SOURCE_DIR}/README.md ${group})
    set_tests_properties(program_${group} PROPERTIES LABELS "program;blackbox" TIMEOUT 600)
  endforeach()
endif()
