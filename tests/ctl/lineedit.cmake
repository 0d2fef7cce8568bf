# The interactive shell on its line editor, driven through tmux against the
# fake External API (tests/ctl/fake_api.py, Debian's python3-zmq and tmux).
if(TARGET quillary6ctl AND TARGET qxctl AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fake_api.py)
  find_program(QX_TMUX tmux)
  if(EXISTS /usr/bin/python3)
    set(QX_LINEEDIT_PYTHON /usr/bin/python3)
  else()
    find_program(QX_LINEEDIT_PYTHON python3)
  endif()
  if(QX_TMUX AND QX_LINEEDIT_PYTHON)
    add_test(NAME ctl_tmux_lineedit
      COMMAND ${QX_LINEEDIT_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tmux_lineedit.py $<TARGET_FILE:quillary6ctl>)
    set_tests_properties(ctl_tmux_lineedit PROPERTIES LABELS "ctl;tmux" TIMEOUT 180)
  else()
    message(STATUS "tmux or python3 missing: the line editor's terminal tests are skipped")
  endif()
endif()
