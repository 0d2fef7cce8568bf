// The forms of the dialogs in gui_dialogs.h. Each form builds its widgets into the dialog and
// translates its texts in the form's own context, so a language change re-runs retranslateUi.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Ui {

// Plain holders of widget pointers, one class per dialog, which the dialogs of the same name in qx
// reach through m_ui. The pointers have no initial value, so setupUi must run before anything
// reads them or calls retranslateUi.
class LanguageDialog {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout_logo;
    QLabel* label_logo;
    QLabel* labelTitle;
    QLabel* labelHeading;
    // Lists native language names, which stay the same when a preview changes the texts around
    // them.
    QComboBox* combo_language;
    QLabel* labelRestartHint;
    QHBoxLayout* horizontalLayout;
    QPushButton* buttonRestart;
    QPushButton* buttonCancel;
    QPushButton* buttonOK;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class ErrorDialog {
public:
    QVBoxLayout* verticalLayout;
    QLabel* labelTitle;
    QLabel* label_2;
    QLabel* label_3;
    QLabel* label_4;
    // A plain-text view shows angle brackets and ampersands in the log as characters, where a
    // rich-text one could take them for markup.
    QPlainTextEdit* text;
    QHBoxLayout* horizontalLayout;
    QPushButton* buttonBrowse;
    QPushButton* buttonClose;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class NoticeDialog {
public:
    QVBoxLayout* verticalLayout_2;
    QLabel* label_Logo;
    QLabel* label_Title;
    QLabel* label_Message;
    QHBoxLayout* horizontalLayout_2;
    // Not offered when the notice is opened on demand, so its state matters only for the automatic
    // reminder.
    QCheckBox* check_Dismiss;
    QPushButton* button_Later;
    QPushButton* button_Link;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class WarningDialog {
public:
    QVBoxLayout* verticalLayout_2;
    QLabel* label_3;
    QLabel* label_Title;
    QLabel* label_Description;
    QHBoxLayout* horizontalLayout_2;
    // The inverse of WarningDialog::showAgain(): ticked gives false, unticked gives true.
    QCheckBox* check_DisableWarning;
    QPushButton* button_Close;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class AboutDialog {
public:
    QVBoxLayout* verticalLayout;
    // On the dark window style a mostly dark wordmark needs a light card, which
    // logo_wants_light_card judges from the rendered picture.
    QLabel* label_logo;
    QLabel* label_17;
    QLabel* label_supportWebsite;
    QHBoxLayout* horizontalLayout;
    QLabel* label_3;
    QLabel* label_version;
    QPushButton* button_OK;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui
