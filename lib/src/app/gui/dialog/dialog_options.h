// The Options dialog: the download folder, the external editor, start-up behaviour, the photo-name
// template with a live preview, the External API endpoints, the filename validation rule and the keys
// of every keyboard command. The main window keeps one for the whole run. Every `show` reloads the
// pages from the options record; nothing typed reaches the record before Apply or OK (Reset Options
// sets the record to its defaults at once). GUI thread only.
#pragma once

#include "app/gui/gui_dialogs.h"

#include <QKeySequence>
#include <QList>
#include <QStringList>

class QKeySequenceEdit;

namespace Ui {
class OptionsDialog;
}

namespace qx {

class Shortcuts;

class OptionsDialog : public Dialog {
    Q_OBJECT

public:
    // Builds the form and the shortcut rows; reads no options.
    explicit OptionsDialog(QWidget* parent);
    ~OptionsDialog() override;

public slots:
    // QWidget::show is not virtual: whoever opens the dialog connects to this one, which loads the
    // options before the window appears.
    virtual void show();
    // Apply, then close with the accepted result.
    void accept() override;

    // Writes every page into the options record, saves the options file and applies the options.
    void handleApply();
    // Asks first; then every option goes back to its default in the live record (not saved).
    void handleReset();
    void handleSelectPhotoPath();
    void handleSelectCustomEditor();
    void handleEditor(bool isChecked);
    void handleFilenameExpression(const QString& text);
    void handleFilenameValidation(const QString& text);

    void handleShortcutEdited(const QKeySequence& key);
    void handleLegacyShortcuts(bool checked);
    void handleResetShortcuts();

private:
    void loadOptions();
    // Shows the key in the row without running the checks and makes it the row's accepted key.
    void setShortcut(int row, const QKeySequence& key);
    // Why the key cannot go into the row (another row or, while they are on, a legacy letter holds
    // it); empty when it can.
    QString shortcutConflict(int row, const QKeySequence& key) const;
    // The warning for a key that a text field would swallow; empty for any other.
    QString typingWarning(const QKeySequence& key) const;
    // The main window's shortcut set, for its legacy letters; null when there is none.
    const Shortcuts* shortcutSet() const;

    Ui::OptionsDialog* m_ui;
    QList<QKeySequenceEdit*> m_shortcutEdits;
    QList<QKeySequence> m_shortcutKeys;
    QStringList m_shortcutLabels;
};

}  // namespace qx
