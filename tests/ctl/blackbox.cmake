# Black-box tests: the built quillary6ctl against a fake External API server
# (tests/ctl/fake_api.py, Debian's python3-zmq). One CTest entry per test class
# so they run in parallel; each test starts and stops its own server.
if(TARGET quillary6ctl AND TARGET qxctl)
  if(EXISTS /usr/bin/python3)
    set(QX_CTL_PYTHON /usr/bin/python3)
  else()
    find_program(QX_CTL_PYTHON python3 REQUIRED)
  endif()
  foreach(group CommandLine Connection Commands Watch Scripts Shell)
    add_test(NAME ctl_blackbox_${group}
      COMMAND ${QX_CTL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/blackbox_test.py $<TARGET_FILE:quillary6ctl> ${group})
    set_tests_properties(ctl_blackbox_${group} PROPERTIES LABELS "ctl;blackbox" TIMEOUT 180)
  endforeach()
endif()
