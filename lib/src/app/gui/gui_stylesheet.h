// The built-in style sheet of the desktop program: a file "qtstyle.qss" in the data folder or beside
// the program replaces it. Tool buttons get their pictures by object name, so a panel only names its
// buttons; the scroll bars, check boxes and radio buttons use the same built-in pictures.
#pragma once

#define QX_BUILTIN_STYLE_SHEET                                                                         \
    "QToolButton { border: 1px solid transparent; border-radius: 3px; padding: 2px; }\n"              \
    "QToolButton:hover { border-color: #6a6a6a; }\n"                                                  \
    "QToolButton:checked { background: #3d5a80; }\n"                                                  \
    "QToolButton#buttonBarcode { image: url(:/icons/v5/barcode.svg); }\n"                             \
    "QToolButton#buttonClear { image: url(:/icons/v5/clear.svg); }\n"                                 \
    "QToolButton#buttonFilter { image: url(:/icons/v5/filter.svg); }\n"                               \
    "QToolButton#buttonFilters { image: url(:/icons/v5/filter.svg); }\n"                              \
    "QToolButton#buttonFocusFar1 { image: url(:/icons/v5/focus_far_1.svg); }\n"                       \
    "QToolButton#buttonFocusFar2 { image: url(:/icons/v5/focus_far_2.svg); }\n"                       \
    "QToolButton#buttonFocusFar3 { image: url(:/icons/v5/focus_far_3.svg); }\n"                       \
    "QToolButton#buttonFocusNear1 { image: url(:/icons/v5/focus_near_1.svg); }\n"                     \
    "QToolButton#buttonFocusNear2 { image: url(:/icons/v5/focus_near_2.svg); }\n"                     \
    "QToolButton#buttonFocusNear3 { image: url(:/icons/v5/focus_near_3.svg); }\n"                     \
    "QToolButton#buttonGrid { image: url(:/icons/v5/grid.svg); }\n"                                   \
    "QToolButton#buttonHighlight { image: url(:/icons/v5/highlight.svg); }\n"                         \
    "QToolButton#buttonHistogram { image: url(:/icons/v5/histogram.svg); }\n"                         \
    "QToolButton#buttonInfo { image: url(:/icons/v5/info.svg); }\n"                                   \
    "QToolButton#buttonLiveview { image: url(:/icons/v5/liveview.svg); }\n"                           \
    "QToolButton#buttonMinus { image: url(:/icons/v5/minus.svg); }\n"                                 \
    "QToolButton#buttonOptions { image: url(:/icons/v5/options.svg); }\n"                             \
    "QToolButton#buttonPaste { image: url(:/icons/v5/paste.svg); }\n"                                 \
    "QToolButton#buttonPlus { image: url(:/icons/v5/plus.svg); }\n"                                   \
    "QToolButton#buttonClearSessionName, QToolButton#buttonClearUniqueTag,\n"                         \
    "QToolButton#buttonClearBarcode { image: url(:/icons/v5/clear.svg); }\n"                          \
    "QToolButton#buttonPasteSessionName, QToolButton#buttonPasteUniqueTag,\n"                         \
    "QToolButton#buttonPasteBarcode { image: url(:/icons/v5/paste.svg); }\n"                          \
    "QToolButton#buttonDecrSessionNum, QToolButton#buttonDecrSequenceNum,\n"                          \
    "QToolButton#buttonDecrBatchNum { image: url(:/icons/v5/minus.svg); }\n"                          \
    "QToolButton#buttonIncrSessionNum, QToolButton#buttonIncrSequenceNum,\n"                          \
    "QToolButton#buttonIncrBatchNum { image: url(:/icons/v5/plus.svg); }\n"                           \
    "QToolButton#warningBatchNum { image: url(:/icons/v4/exclamation.svg); }\n"                       \
    "QToolButton#buttonRefresh { image: url(:/icons/v4/arrow-circle-315.svg); }\n"                    \
    "QToolButton#dockAreaCloseButton { image: url(:/icons/v5/dock_close.svg); }\n"                    \
    "QToolButton#detachGroupButton { image: url(:/icons/v5/dock_detach.svg); }\n"                     \
    "QToolButton#tabsMenuButton { image: url(:/icons/v5/dock_menu.svg); }\n"                          \
    "QCheckBox::indicator:checked { image: url(:/icons/v5/checkbox_enabled.svg); }\n"                 \
    "QRadioButton::indicator:checked { image: url(:/icons/v5/radiobutton_enabled.svg); }\n"           \
    "QScrollBar::up-arrow { image: url(:/icons/v5/scrollbar_arrow_up.svg); }\n"                       \
    "QScrollBar::down-arrow { image: url(:/icons/v5/scrollbar_arrow_down.svg); }\n"                   \
    "QScrollBar::left-arrow { image: url(:/icons/v5/scrollbar_arrow_left.svg); }\n"                   \
    "QScrollBar::right-arrow { image: url(:/icons/v5/scrollbar_arrow_right.svg); }\n"
