// The confirmations asked before destructive commands. Cleaning download folders and formatting memory
// cards take two steps: the action button stays disabled until the arming box is ticked, and pressing
// it raises a second warning that must be answered OK. Deleting photos takes the arming box only, can
// be skipped by an option, and is never skipped when all photos would go.
//
// Each lives for one question: built on the stack, run, destroyed.
#pragma once

#include "app/gui/gui_dialogs.h"
#include "grid/grid.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace qx {

// The widgets of the three forms under their object names.
struct ConfirmForm {
    QLabel* label_3 = nullptr;
    QLabel* label_4 = nullptr;
    QLabel* label_5 = nullptr;
    QLabel* labelInfo = nullptr;  // Delete only
    QCheckBox* checkConfirmation = nullptr;
    QCheckBox* checkDeleteFiles = nullptr;  // Delete only
    QPushButton* buttonCancel = nullptr;
    QPushButton* buttonAction = nullptr;  // "buttonClean", "buttonFormat" or "buttonDelete"
};

// Clean and Format: exec re-arms the dialog and runs it; accept asks the second question.
class ArmedDialog : public Dialog {
    Q_OBJECT
public:
    ~ArmedDialog() override;
    ConfirmForm* ui() const { return m_ui; }

    // The texts of one form; the class context translates what the dialog's own code sets.
    struct Texts {
        const char* context;  // the form's translation context
        const char* classContext;
        const char* title;
        const char* heading;
        const char* description;
        const char* check;
        const char* buttonName;
        const char* button;
        const char* question;
    };

public slots:
    // 1 only after the second confirmation, else 0.
    int exec() override;
    void accept() override;

protected:
    ArmedDialog(QWidget* parent, const Texts& texts);

private:
    ConfirmForm* m_ui;
    const Texts& m_texts;
};

class CleanDialog : public ArmedDialog {
    Q_OBJECT
public:
    explicit CleanDialog(QWidget* parent);
};

class FormatDialog : public ArmedDialog {
    Q_OBJECT
public:
    explicit FormatDialog(QWidget* parent);
};

class DeleteDialog : public Dialog {
    Q_OBJECT
public:
    struct Choice {
        bool accepted;     // the deletion may proceed
        bool deleteFiles;  // also delete the photo files from the download folder
    };

    explicit DeleteDialog(QWidget* parent);
    ~DeleteDialog() override;
    ConfirmForm* ui() const { return m_ui; }

    // Decides whether to ask, asks, and answers. confirmDeleteOperations and deleteFilesFromDisk are the
    // options of those names; nothing is written back to them.
    Choice confirm(const photoselection_t& selection, bool confirmDeleteOperations, bool deleteFilesFromDisk);
    // The same with the running application's options (confirmation on, files kept, without them).
    Choice confirm(const photoselection_t& selection);

private:
    ConfirmForm* m_ui;
};

}  // namespace qx
