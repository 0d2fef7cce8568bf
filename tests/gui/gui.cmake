# The GUI tests, and the small translations they load from "translations" beside the test programs.
qx_add_tests(${CMAKE_CURRENT_LIST_DIR} LIBS qxapp DISPLAY test_dbpanels test_panelgrab test_gpu_draw test_mainwindow test_screenshot test_updatescreen test_viewoptions_menu test_dashboard_draw test_preview_draw test_liveview_draw test_loupe_draw test_filmstrip_draw test_filmstrip_keys test_dockfocus test_dashboard_dock test_barcodekeys
  SERIAL test_filmstrip_keys test_barcodekeys
  PCH <QApplication> <QCheckBox> <QComboBox> <QDir> <QElapsedTimer> <QImage> <QLabel> <QPushButton> <QString> <QWidget>)
# The drawing tests write with the program's two faces, found beside the test programs.
qx_add_fonts(gui_test_fonts ${CMAKE_CURRENT_BINARY_DIR})
file(GLOB QX_GUI_TEST_TS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/*.ts)
qx_add_translations(gui_test_translations ${CMAKE_CURRENT_BINARY_DIR}/translations ${QX_GUI_TEST_TS})
# Key presses and waits for an active window.
target_link_libraries(gui_test_shortcuts PRIVATE Qt6::Test)
target_link_libraries(gui_test_mainwindow PRIVATE Qt6::Test PkgConfig::XCB)  # mouse drags on the separators; where X sends the keyboard
target_link_libraries(gui_test_optionsdialog PRIVATE Qt6::Test)
target_link_libraries(gui_test_photodb PRIVATE Qt6::Test)
target_link_libraries(gui_test_barcodekeys PRIVATE Qt6::Test)
file(GLOB QX_GUI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.cpp)
foreach(src IN LISTS QX_GUI_TESTS)
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(gui_${name} gui_test_translations gui_test_fonts)
  set_target_properties(gui_${name} PROPERTIES AUTOMOC ON)
endforeach()
target_link_libraries(gui_test_models PRIVATE Qt6::Test)
target_link_libraries(gui_test_panels PRIVATE Qt6::Test)
# The screenshot test drives the program itself.
add_dependencies(gui_test_screenshot Quillary6)
target_link_libraries(gui_test_updatedialog PRIVATE Qt6::Test)  # mouse clicks on the notes' links
target_link_libraries(gui_test_viewoptions PRIVATE Qt6::Test)  # signal spies
target_link_libraries(gui_test_viewoptions_menu PRIVATE Qt6::Test)  # waits for exposed windows
target_link_libraries(gui_test_liveviewoptions PRIVATE Qt6::Test)  # signal spies
target_link_libraries(gui_test_loupe PRIVATE Qt6::Test)  # signal spies
target_link_libraries(gui_test_loupe_draw PRIVATE Qt6::Test)  # signal spies
target_link_libraries(gui_test_dashboard PRIVATE Qt6::Test)  # signal spies on the options and the combo
target_link_libraries(gui_test_dbwindows PRIVATE Qt6::Test)  # key presses in the backup folder field
