// The form of the Options dialog: five pages in a tab widget and the button row under them. Every page
// and control carries a fixed object name; other code selects a page by its name before showing the
// dialog. Texts are translated in the form's context "OptionsDialog".
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

namespace Ui {

class OptionsDialog {
public:
    QTabWidget* tabs;

    QWidget* tabPhotoDownload;
    QGroupBox* groupPhotoPath;
    QComboBox* combo_photoPath;
    QPushButton* buttonSelectPhotoPath;
    QGroupBox* groupEditor;
    QRadioButton* check_useCustomEditor;
    QLineEdit* text_customEditor;
    QPushButton* buttonSelectCustomEditor;
    QRadioButton* radioEditorDefault;
    QGroupBox* groupBehaviour;
    QCheckBox* check_autoLoadScript;
    QCheckBox* check_checkForUpdates;
    QCheckBox* check_startMinimised;
    QCheckBox* check_showAutoScanBarcodeWarning;

    QWidget* tabNamePolicy;
    QGroupBox* groupFilename;
    QLabel* labelFilenameExpression;
    QLineEdit* text_filenameExpression;
    QLabel* labelPreview;
    QLabel* labelFilenamePreview;
    QLabel* labelFilenameHelp;
    QLabel* labelDocsIntro;
    QLabel* label_DocsWebsite;

    QWidget* tabExternalAPI;
    QGroupBox* groupAPI;
    QCheckBox* check_enableAPI;
    QCheckBox* check_apiLiveviewConsumer;
    QLabel* labelPublisherEndpoint;
    QLineEdit* text_apiPublisherEndpoint;
    QLabel* labelServerEndpoint;
    QLineEdit* text_apiServerEndpoint;

    QWidget* tabValidation;
    QGroupBox* groupValidation;
    QCheckBox* check_validateFilenames;
    QLabel* labelValidationExpression;
    QLineEdit* text_filenameValidation;
    QLabel* labelValidationStatus;
    QLabel* labelFilenameValidationStatus;
    QLabel* labelValidationHelp;

    QWidget* tabShortcuts;
    QCheckBox* check_legacyShortcuts;
    QTreeWidget* tree_shortcuts;
    QLabel* label_shortcutStatus;
    QPushButton* buttonResetShortcuts;

    QPushButton* buttonResetOptions;
    QPushButton* buttonCancel;
    QPushButton* buttonApply;
    QPushButton* buttonOK;

    // The legend of the template letters: letter and description labels, row by row.
    QList<QLabel*> legend;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui
