// The built-in style sheet of the desktop program: a file "qtstyle.qss" in the data folder or beside
// the program replaces it. It opens with a dark colour scheme, because the panels set their captions
// and status texts to white (orange when they warn) and draw their overlays in white, which only reads
// on dark backgrounds. Tool buttons get their pictures by object name, so a panel only names its
// buttons; the scroll bars, check boxes and radio buttons use the same built-in pictures.
// It stays one constant text so that a replacement file can start from a copy of it.
#pragma once

// Joins adjacent string literals into one Qt style sheet, so each line but the last needs its
// closing backslash, and notes must be style sheet comments inside the quotes. Broad rules stand
// first because the later of two equally specific rules wins, while a rule with an object name
// beats a plain type rule anywhere: so the focus steps get padding 0px over the general 2px. Some
// sizes hang together: scroll bars keep 14px margins for their 14px arrow buttons, and the float
// button's 24px offset clears the close button's 2 + 16 + 2 = 20px by 4px.
#define QX_BUILTIN_STYLE_SHEET                                                                                         \
    "/* Colour scheme (dark).\n"                                                                                       \
    "   window      #2d2d30  panels, dialogs, dock contents\n"                                                         \
    "   base        #1e1e1e  text fields, lists, tables\n"                                                             \
    "   alternate   #28282b  every other table row\n"                                                                  \
    "   raised      #3c3c41  buttons, headers, tabs, menu bar, dock titles\n"                                          \
    "   hover       #4a4a50  a raised surface under the mouse\n"                                                       \
    "   border      #5f5f66  frames of fields, buttons and groups\n"                                                   \
    "   text        #e6e6e6  ordinary text; the panels' white (#ffffff) captions stand out from it\n"                  \
    "   dimmed      #8e8e94  disabled text: clearly dimmer, still legible on window and base\n"                        \
    "   selection   #2f65a8  selected rows, menu items and pressed buttons, with white text\n"                         \
    "   accent      #5b9bd5  default button, current tab, hovered indicator and separator\n"                           \
    "   The panels' own warning orange (#f48120) and the links (180, 180, 255) read on all of these. */\n"             \
    "\n"                                                                                                               \
    "QWidget { background-color: #2d2d30; color: #e6e6e6;\n"                                                           \
    "          selection-background-color: #2f65a8; selection-color: #ffffff; }\n"                                     \
    "QWidget:disabled { color: #8e8e94; }\n"                                                                           \
    "QToolTip { background-color: #3c3c41; color: #f0f0f0; border: 1px solid #5f5f66; padding: 3px; }\n"               \
    "\n"                                                                                                               \
    "QMainWindow::separator { background-color: #232326; width: 4px; height: 4px; }\n"                                 \
    "QMainWindow::separator:hover { background-color: #5b9bd5; }\n"                                                    \
    "QSplitter::handle { background-color: #232326; }\n"                                                               \
    "QStatusBar { background-color: #252528; }\n"                                                                      \
    "QStatusBar::item { border: none; }\n"                                                                             \
    "\n"                                                                                                               \
    "QMenuBar { background-color: #3c3c41; color: #e6e6e6; }\n"                                                        \
    "QMenuBar::item { background-color: transparent; padding: 4px 8px; }\n"                                            \
    "QMenuBar::item:selected { background-color: #4a4a50; }\n"                                                         \
    "QMenuBar::item:pressed { background-color: #2f65a8; color: #ffffff; }\n"                                          \
    "QMenu { background-color: #2d2d30; border: 1px solid #5f5f66; padding: 2px; }\n"                                  \
    "QMenu::item { background-color: transparent; padding: 4px 24px 4px 24px; }\n"                                     \
    "QMenu::item:selected { background-color: #2f65a8; color: #ffffff; }\n"                                            \
    "QMenu::item:disabled { color: #8e8e94; }\n"                                                                       \
    "QMenu::separator { height: 1px; background-color: #5f5f66; margin: 3px 6px; }\n"                                  \
    "\n"                                                                                                               \
    "QDockWidget { color: #e6e6e6; titlebar-close-icon: url(:/icons/v5/dock_title_close.svg);\n"                       \
    "              titlebar-normal-icon: url(:/icons/v5/dock_title_float.svg); }\n"                                    \
    "QDockWidget::title { background-color: #3c3c41; padding: 4px; text-align: left; }\n"                              \
    "/* Thick light glyphs on a raised patch with a frame, 16 pixels square: the title buttons read at a\n"            \
    "   glance. Placed explicitly, since their size follows width and height only when they are. */\n"                 \
    "QDockWidget::close-button, QDockWidget::float-button { background-color: #4a4a50; border: 1px solid #6a6a70;\n"   \
    "    border-radius: 3px; padding: 0px; width: 16px; height: 16px; subcontrol-origin: padding;\n"                   \
    "    subcontrol-position: right center; }\n"                                                                       \
    "QDockWidget::close-button { right: 2px; }\n"                                                                      \
    "QDockWidget::float-button { right: 24px; }\n"                                                                     \
    "QDockWidget::close-button:hover, QDockWidget::float-button:hover { background-color: #5f5f66;\n"                  \
    "    border-color: #5b9bd5; }\n"                                                                                   \
    "QDockWidget::close-button:pressed, QDockWidget::float-button:pressed { background-color: #2f65a8; }\n"            \
    "QTabWidget::pane { border: 1px solid #5f5f66; }\n"                                                                \
    "QTabBar { background-color: transparent; }\n"                                                                     \
    "QTabBar::tab { background-color: #3c3c41; color: #c8c8cc; border: 1px solid #5f5f66; padding: 4px 10px; }\n"      \
    "QTabBar::tab:selected { background-color: #4a4a50; color: #ffffff; border-color: #5b9bd5; }\n"                    \
    "QTabBar::tab:hover:!selected { background-color: #434348; }\n"                                                    \
    "QTabBar::tab:disabled { color: #8e8e94; }\n"                                                                      \
    "\n"                                                                                                               \
    "QGroupBox { border: 1px solid #5f5f66; border-radius: 3px; margin-top: 1.3em; padding-top: 2px; }\n"              \
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0px 3px;\n"      \
    "                   color: #e6e6e6; }\n"                                                                           \
    "QGroupBox::title:disabled { color: #8e8e94; }\n"                                                                  \
    "QScrollArea { background-color: #2d2d30; }\n"                                                                     \
    "\n"                                                                                                               \
    "QPushButton { background-color: #3c3c41; color: #e6e6e6; border: 1px solid #5f5f66; border-radius: 3px;\n"        \
    "              padding: 3px 10px; }\n"                                                                             \
    "QPushButton:hover { background-color: #4a4a50; }\n"                                                               \
    "QPushButton:pressed, QPushButton:checked { background-color: #2f65a8; border-color: #5b9bd5; color: #ffffff; }\n" \
    "QPushButton:default { border-color: #5b9bd5; }\n"                                                                 \
    "QPushButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: 2px; }\n"     \
    "QPushButton:disabled { background-color: #333337; border-color: #47474d; color: #8e8e94; }\n"                     \
    "\n"                                                                                                               \
    "QLineEdit, QAbstractSpinBox, QPlainTextEdit, QTextEdit { background-color: #1e1e1e; color: #e6e6e6; }\n"          \
    "QLineEdit:disabled, QAbstractSpinBox:disabled, QPlainTextEdit:disabled, QTextEdit:disabled {\n"                   \
    "    background-color: #27272a; color: #8e8e94; }\n"                                                               \
    "QComboBox { background-color: #3c3c41; color: #e6e6e6; }\n"                                                       \
    "QComboBox:disabled { background-color: #333337; color: #8e8e94; }\n"                                              \
    "QComboBox QAbstractItemView { background-color: #1e1e1e; border: 1px solid #5f5f66; }\n"                          \
    "\n"                                                                                                               \
    "QCheckBox, QRadioButton { background-color: transparent; spacing: 5px; }\n"                                       \
    "QCheckBox::indicator, QRadioButton::indicator, QGroupBox::indicator { width: 13px; height: 13px;\n"               \
    "    border: 1px solid #9a9aa0; background-color: #1e1e1e; }\n"                                                    \
    "QCheckBox::indicator, QGroupBox::indicator { border-radius: 2px; }\n"                                             \
    "QGroupBox::indicator:checked { image: url(:/icons/v5/checkbox_enabled.svg); }\n"                                  \
    "QRadioButton::indicator { border-radius: 7px; }\n"                                                                \
    "QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: #5b9bd5; }\n"                           \
    "QCheckBox::indicator:indeterminate { background-color: #6a6a70; }\n"                                              \
    "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled, QGroupBox::indicator:disabled {\n"               \
    "    border-color: #55555b; background-color: #27272a; }\n"                                                        \
    "\n"                                                                                                               \
    "QAbstractItemView { background-color: #1e1e1e; alternate-background-color: #28282b; color: #e6e6e6; }\n"          \
    "QAbstractItemView:disabled { color: #8e8e94; }\n"                                                                 \
    "QTableView { gridline-color: #3a3a3f; }\n"                                                                        \
    "QHeaderView { background-color: #3c3c41; }\n"                                                                     \
    "QHeaderView::section { background-color: #3c3c41; color: #e6e6e6; padding: 3px 6px; border: none;\n"              \
    "                       border-right: 1px solid #2a2a2d; border-bottom: 1px solid #2a2a2d; }\n"                    \
    "QHeaderView::section:hover { background-color: #4a4a50; }\n"                                                      \
    "QTableCornerButton::section { background-color: #3c3c41; border: none; }\n"                                       \
    "\n"                                                                                                               \
    "QProgressBar { background-color: #1e1e1e; color: #ffffff; border: 1px solid #5f5f66; border-radius: 3px;\n"       \
    "               text-align: center; }\n"                                                                           \
    "QProgressBar::chunk { background-color: #2f65a8; }\n"                                                             \
    "\n"                                                                                                               \
    "QScrollBar:vertical { background-color: #252528; width: 14px; margin: 14px 0px 14px 0px; border: none; }\n"       \
    "QScrollBar:horizontal { background-color: #252528; height: 14px; margin: 0px 14px 0px 14px; border: none; }\n"    \
    "QScrollBar::handle { background-color: #5a5a60; border-radius: 3px; margin: 2px; }\n"                             \
    "QScrollBar::handle:hover { background-color: #707077; }\n"                                                        \
    "QScrollBar::handle:vertical { min-height: 24px; }\n"                                                              \
    "QScrollBar::handle:horizontal { min-width: 24px; }\n"                                                             \
    "QScrollBar::add-line, QScrollBar::sub-line { background-color: #303034; border: none;\n"                          \
    "                                             subcontrol-origin: margin; }\n"                                      \
    "QScrollBar::add-line:vertical { height: 14px; subcontrol-position: bottom; }\n"                                   \
    "QScrollBar::sub-line:vertical { height: 14px; subcontrol-position: top; }\n"                                      \
    "QScrollBar::add-line:horizontal { width: 14px; subcontrol-position: right; }\n"                                   \
    "QScrollBar::sub-line:horizontal { width: 14px; subcontrol-position: left; }\n"                                    \
    "QScrollBar::up-arrow, QScrollBar::down-arrow, QScrollBar::left-arrow, QScrollBar::right-arrow {\n"                \
    "    width: 10px; height: 10px; }\n"                                                                               \
    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n"                                               \
    "\n"                                                                                                               \
    "QToolButton { border: 1px solid transparent; border-radius: 3px; padding: 2px; }\n"                               \
    "QToolButton:hover { border-color: #6a6a6a; }\n"                                                                   \
    "QToolButton:checked { background: #3d5a80; }\n"                                                                   \
    "QToolButton#buttonBarcode { image: url(:/icons/v5/barcode.svg); }\n"                                              \
    "QToolButton#buttonClear { image: url(:/icons/v5/clear.svg); }\n"                                                  \
    "QToolButton#buttonFilter { image: url(:/icons/v5/filter.svg); }\n"                                                \
    "QToolButton#buttonFilters { image: url(:/icons/v5/filter.svg); }\n"                                               \
    "QToolButton#buttonFocusFar1 { image: url(:/icons/v5/focus_far_1.svg); }\n"                                        \
    "QToolButton#buttonFocusFar2 { image: url(:/icons/v5/focus_far_2.svg); }\n"                                        \
    "QToolButton#buttonFocusFar3 { image: url(:/icons/v5/focus_far_3.svg); }\n"                                        \
    "QToolButton#buttonFocusNear1 { image: url(:/icons/v5/focus_near_1.svg); }\n"                                      \
    "QToolButton#buttonFocusNear2 { image: url(:/icons/v5/focus_near_2.svg); }\n"                                      \
    "QToolButton#buttonFocusNear3 { image: url(:/icons/v5/focus_near_3.svg); }\n"                                      \
    "/* The six focus steps of the Live View tool row stand close together: with the padding of the\n"                \
    "   other buttons that row (the widest window of the right column) made the main window's minimum\n"               \
    "   width more than a 1280-pixel screen. */\n"                                                                     \
    "QToolButton#buttonLiveviewFocusFar3, QToolButton#buttonLiveviewFocusFar2, QToolButton#buttonLiveviewFocusFar1,\n" \
    "QToolButton#buttonLiveviewFocusNear1, QToolButton#buttonLiveviewFocusNear2,\n"                                   \
    "QToolButton#buttonLiveviewFocusNear3 { padding: 0px; }\n"                                                        \
    "QToolButton#buttonLiveviewFocusFar1 { image: url(:/icons/v5/focus_far_1.svg); }\n"                                \
    "QToolButton#buttonLiveviewFocusFar2 { image: url(:/icons/v5/focus_far_2.svg); }\n"                                \
    "QToolButton#buttonLiveviewFocusFar3 { image: url(:/icons/v5/focus_far_3.svg); }\n"                                \
    "QToolButton#buttonLiveviewFocusNear1 { image: url(:/icons/v5/focus_near_1.svg); }\n"                              \
    "QToolButton#buttonLiveviewFocusNear2 { image: url(:/icons/v5/focus_near_2.svg); }\n"                              \
    "QToolButton#buttonLiveviewFocusNear3 { image: url(:/icons/v5/focus_near_3.svg); }\n"                              \
    "QToolButton#buttonDecrZoom { image: url(:/icons/v5/minus.svg); }\n"                                               \
    "QToolButton#buttonIncrZoom { image: url(:/icons/v5/plus.svg); }\n"                                                \
    "QToolButton#buttonGrid { image: url(:/icons/v5/grid.svg); }\n"                                                    \
    "QToolButton#buttonHighlights { image: url(:/icons/v5/highlight.svg); }\n"                                         \
    "QToolButton#buttonHistogram { image: url(:/icons/v5/histogram.svg); }\n"                                          \
    "QToolButton#buttonInfo { image: url(:/icons/v5/info.svg); }\n"                                                    \
    "QToolButton#buttonLiveview { image: url(:/icons/v5/liveview.svg); }\n"                                            \
    "QToolButton#buttonMinus { image: url(:/icons/v5/minus.svg); }\n"                                                  \
    "QToolButton#buttonOptions { image: url(:/icons/v5/options.svg); }\n"                                              \
    "QToolButton#buttonPaste { image: url(:/icons/v5/paste.svg); }\n"                                                  \
    "QToolButton#buttonPlus { image: url(:/icons/v5/plus.svg); }\n"                                                    \
    "QToolButton#buttonClearSessionName, QToolButton#buttonClearUniqueTag,\n"                                          \
    "QToolButton#buttonClearBarcode { image: url(:/icons/v5/clear.svg); }\n"                                           \
    "QToolButton#buttonPasteSessionName, QToolButton#buttonPasteUniqueTag,\n"                                          \
    "QToolButton#buttonPasteBarcode { image: url(:/icons/v5/paste.svg); }\n"                                           \
    "QToolButton#buttonDecrSessionNum, QToolButton#buttonDecrSequenceNum,\n"                                           \
    "QToolButton#buttonDecrBatchNum { image: url(:/icons/v5/minus.svg); }\n"                                           \
    "QToolButton#buttonIncrSessionNum, QToolButton#buttonIncrSequenceNum,\n"                                           \
    "QToolButton#buttonIncrBatchNum { image: url(:/icons/v5/plus.svg); }\n"                                            \
    "QToolButton#warningBatchNum { image: url(:/icons/v4/exclamation.svg); }\n"                                        \
    "QToolButton#buttonRefresh { image: url(:/icons/v4/arrow-circle-315.svg); }\n"                                     \
    "QToolButton#buttonScanBarcode { image: url(:/icons/v5/barcode.svg); }\n"                                          \
    "QToolButton#buttonStatusIcon { image: url(:/icons/v4/status.svg); }\n"                                            \
    "QToolButton#buttonBusyIcon { image: url(:/icons/v4/status-away.svg); }\n"                                         \
    "QToolButton#dockAreaCloseButton { image: url(:/icons/v5/dock_close.svg); }\n"                                     \
    "QToolButton#detachGroupButton { image: url(:/icons/v5/dock_detach.svg); }\n"                                      \
    "QToolButton#tabsMenuButton { image: url(:/icons/v5/dock_menu.svg); }\n"                                           \
    "QCheckBox::indicator:checked { image: url(:/icons/v5/checkbox_enabled.svg); }\n"                                  \
    "QRadioButton::indicator:checked { image: url(:/icons/v5/radiobutton_enabled.svg); }\n"                            \
    "QScrollBar::up-arrow { image: url(:/icons/v5/scrollbar_arrow_up.svg); }\n"                                        \
    "QScrollBar::down-arrow { image: url(:/icons/v5/scrollbar_arrow_down.svg); }\n"                                    \
    "QScrollBar::left-arrow { image: url(:/icons/v5/scrollbar_arrow_left.svg); }\n"                                    \
    "QScrollBar::right-arrow { image: url(:/icons/v5/scrollbar_arrow_right.svg); }\n"
