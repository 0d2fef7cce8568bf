# The GUI tests, and the small translations they load from "translations" beside the test programs.
qx_add_tests(${CMAKE_CURRENT_LIST_DIR} LIBS qxapp)
file(GLOB QX_GUI_TEST_TS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/*.ts)
set(QX_GUI_TEST_QM)
foreach(ts IN LISTS QX_GUI_TEST_TS)
  get_filename_component(stem ${ts} NAME_WE)
  set(qm ${CMAKE_CURRENT_BINARY_DIR}/translations/${stem}.qm)
  add_custom_command(OUTPUT ${qm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/translations
    COMMAND Qt6::lrelease -silent ${ts} -qm ${qm}
    DEPENDS ${ts} VERBATIM)
  list(APPEND QX_GUI_TEST_QM ${qm})
endforeach()
add_custom_target(gui_test_translations DEPENDS ${QX_GUI_TEST_QM})
file(GLOB QX_GUI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.cpp)
foreach(src IN LISTS QX_GUI_TESTS)
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(gui_${name} gui_test_translations)
endforeach()
foreach(src IN LISTS QX_GUI_TESTS)
  get_filename_component(name ${src} NAME_WE)
  set_target_properties(gui_${name} PROPERTIES AUTOMOC ON)
endforeach()
