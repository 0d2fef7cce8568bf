/*
 * Builds a form of check boxes from one table of switches and keeps it in step with the options
 * record in both directions. Row i of the table, check box i and one member of Options stay paired
 * by index through setup, loading and saving. The record flows into the boxes at construction and
 * on each optionsChanged signal, with the boxes' own signals blocked; a toggle by the user sends
 * all the boxes back into the record and applies it.
 */
#include "app/gui/widget/widget_sessionoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"

#include "qx/core/log.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QtGlobal>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// The switches in form order: group, box label, object name and the option each one holds.
struct SessionSwitch {
    const char* group;
    const char* label;
    const char* name;
    bool qx::Options::*option;
};
// Rows of one group must stay next to each other, because setupUi compares a row only with the one
// before it; a split group would get two boxes with the same title. QT_TRANSLATE_NOOP only marks
// the texts for extraction, and the lookup waits until setupUi runs. A new switch needs just a new
// row here.
const SessionSwitch k_switches[] = {
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Reset Sequence Number"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When application starts"),
     "check_resetSequenceNum", &qx::Options::resetSequenceNum},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Reset Sequence Number"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When Session changes"),
     "check_resetSequenceNumOnEdit", &qx::Options::resetSequenceNumOnEdit},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Reset Batch Number"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When application starts"),
     "check_resetBatchNum", &qx::Options::resetBatchNum},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Reset Batch Number"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When Session changes"),
     "check_resetBatchNumOnEdit", &qx::Options::resetBatchNumOnEdit},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Clear Text Fields"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When application starts"),
     "check_clearTextFields", &qx::Options::clearTextFields},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Clear Text Fields"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "When Session changes"),
     "check_clearTextFieldsOnEdit", &qx::Options::clearTextFieldsOnEdit},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Autofill From Clipboard"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "Session Name"),
     "check_autofillSessionName", &qx::Options::autofillSessionName},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Autofill From Clipboard"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "Unique Tag"),
     "check_autofillUniqueTag", &qx::Options::autofillUniqueTag},
    {QT_TRANSLATE_NOOP("SessionOptionsWidget", "Filename Correction"),
     QT_TRANSLATE_NOOP("SessionOptionsWidget", "Allow spaces in filename"),
     "check_allowSpacesInFilename", &qx::Options::allowSpacesInFilename},
};
constexpr size_t k_numSwitches = std::size(k_switches);

}  // namespace

namespace Ui {

class SessionOptionsWidget {
public:
    QVBoxLayout* verticalLayout;
    QCheckBox* checks[k_numSwitches];

    void setupUi(QWidget* form)
    {
        form->setObjectName("SessionOptionsWidget");
        form->setWindowTitle(QCoreApplication::translate("SessionOptionsWidget", "Session Options"));
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setObjectName("verticalLayout");
        QGroupBox* group = nullptr;
        QVBoxLayout* groupLayout = nullptr;
        for (size_t i = 0; i < k_numSwitches; i++) {
            const SessionSwitch& s = k_switches[i];
            // The i == 0 test comes before the comparison, so the row before the first is never
            // read. The nine rows give five boxes, the last holding a single switch.
            if (!group || i == 0 || qstrcmp(k_switches[i - 1].group, s.group) != 0) {
                group = new QGroupBox(QCoreApplication::translate("SessionOptionsWidget", s.group), form);
                // Skips the six characters of "check_", so the box opened by
                // check_resetSequenceNum is called group_resetSequenceNum. The first row of a
                // group therefore needs that prefix.
                group->setObjectName(QString("group_%1").arg(s.name + 6));
                groupLayout = new QVBoxLayout(group);
                verticalLayout->addWidget(group);
            }
            checks[i] = new QCheckBox(QCoreApplication::translate("SessionOptionsWidget", s.label), group);
            checks[i]->setObjectName(s.name);
            groupLayout->addWidget(checks[i]);
        }
    }
};

}  // namespace Ui

namespace qx {

SessionOptionsWidget::SessionOptionsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::SessionOptionsWidget)
{
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &SessionOptionsWidget::populateOptions);
    for (QCheckBox* check : m_ui->checks)
        connect(check, &QCheckBox::toggled, this, &SessionOptionsWidget::commitOptions);
    populateOptions();
}

SessionOptionsWidget::~SessionOptionsWidget()
{
    // Frees only the struct of pointers; the layouts and boxes belong to this widget's object tree
    // and go with it.
    delete m_ui;
}

void SessionOptionsWidget::populateOptions()
{
    const Options* options = panel_options();
    if (!options)
        return;
    for (size_t i = 0; i < k_numSwitches; i++) {
        // Without the blocker the first box that changes would run commitOptions, which writes all
        // nine boxes and would overwrite the options not yet loaded with the old state of their
        // boxes.
        const QSignalBlocker blocker(m_ui->checks[i]);
        m_ui->checks[i]->setChecked(options->*k_switches[i].option);
    }
}

void SessionOptionsWidget::commitOptions()
{
    Options* options = panel_options();
    if (!options)
        return;
    // Every box is written, not only the one that changed, so the record always matches the panel.
    for (size_t i = 0; i < k_numSwitches; i++)
        options->*k_switches[i].option = m_ui->checks[i]->isChecked();
    options->apply();
}

}  // namespace qx
