/*
 * Builds and runs the confirmations asked before a destructive command. A shared builder lays out
 * icon, heading and warning; the constructors add their own check boxes and buttons and tie the
 * enabled state of the action button to the arming box. ArmedDialog takes its wording from a Texts
 * table, resets itself in exec and puts the second question in accept. DeleteDialog is entered
 * through confirm, which decides whether to ask, resets the widgets and returns the answer
 * together with the file choice. Both depend on that reset before the window opens, because the
 * constructors leave the action button enabled.
 */
#include "app/gui/gui_confirmdialogs.h"

#include "app/appcontext.h"
#include "app/options.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace qx {

namespace {

// Looks text up under a context chosen at run time, where QObject::tr would use the context of the
// class. If no translation is found, QCoreApplication::translate returns the source text, so the
// result can be shown without a translator installed.
QString tr_in(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

// Both arguments are plain text. Escaping them keeps an ampersand or angle bracket in a
// translation from being read as markup by the rich-text label. An empty second argument gives a
// single paragraph.
QString centred_paragraphs(const QString& first, const QString& second)
{
    QString html = QStringLiteral("<html><body><p align=\"center\">") + first.toHtmlEscaped() + QStringLiteral("</p>");
    if (!second.isEmpty())
        html += QStringLiteral("<p align=\"center\">") + second.toHtmlEscaped() + QStringLiteral("</p>");
    return html + QStringLiteral("</body></html>");
}

// Hands back the same pointer with its own type, so a widget or layout can be created, named and
// stored in one expression. Ownership is not touched: it stays with the Qt parent or the layout.
template <class T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The part the three forms share: icon, heading, rich-text warning, spacer. Returns the layout.
QVBoxLayout* build_top(QDialog* dialog, ConfirmForm& ui, const char* context, const char* heading,
                       const char* first, const char* second)
{
    dialog->setModal(true);
    dialog->resize(384, 286);
    dialog->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QVBoxLayout* layout = named(new QVBoxLayout(dialog), "verticalLayout_2");
    // Keeps the dialog from being dragged smaller than its contents need; the height of the
    // wrapped warning varies with the translation.
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    ui.label_3 = named(new QLabel(dialog), "label_3");
    ui.label_3->setPixmap(QPixmap(QStringLiteral(":/icons/v4/exclamation.svg")));
    ui.label_3->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    ui.label_3->setAlignment(Qt::AlignCenter);
    layout->addWidget(ui.label_3);

    ui.label_4 = named(new QLabel(dialog), "label_4");
    QFont font = ui.label_4->font();
    font.setPointSize(14);
    font.setWeight(QFont::Bold);
    ui.label_4->setFont(font);
    ui.label_4->setTextFormat(Qt::RichText);
    ui.label_4->setAlignment(Qt::AlignCenter);
    ui.label_4->setText(tr_in(context, heading));
    layout->addWidget(ui.label_4);

    ui.label_5 = named(new QLabel(dialog), "label_5");
    ui.label_5->setTextFormat(Qt::RichText);
    ui.label_5->setWordWrap(true);
    ui.label_5->setMargin(10);
    // A null second, as DeleteDialog passes, becomes an empty string here, and centred_paragraphs
    // then leaves its paragraph out.
    ui.label_5->setText(centred_paragraphs(tr_in(context, first), second ? tr_in(context, second) : QString()));
    layout->addWidget(ui.label_5);
    // The caller adds the stretch below these labels, since DeleteDialog first puts labelInfo
    // underneath them.
    return layout;
}

QSpacerItem* vspacer()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QSpacerItem* hspacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

const char k_irreversible[] = QT_TRANSLATE_NOOP("CleanDialog", "Warning, this operation is not reversible.");

}  // namespace

// ---- clean and format ---------------------------------------------------------------------------------

ArmedDialog::ArmedDialog(QWidget* parent, const Texts& texts)
    : Dialog(parent, texts.title), m_ui(new ConfirmForm), m_texts(texts)
{
    // m_texts is a reference, so the table must outlive the dialog; k_clean and k_format have
    // static storage and do.
    QVBoxLayout* layout = build_top(this, *m_ui, texts.context, texts.heading, texts.description, k_irreversible);
    layout->addItem(vspacer());
    QHBoxLayout* row = named(new QHBoxLayout, "horizontalLayout_2");
    m_ui->checkConfirmation = named(new QCheckBox(tr_in(texts.context, texts.check), this), "checkConfirmation");
    m_ui->buttonCancel = named(new QPushButton(tr_in(texts.context, "Cancel"), this), "buttonCancel");
    m_ui->buttonAction = named(new QPushButton(tr_in(texts.context, texts.button), this), texts.buttonName);
    row->addWidget(m_ui->checkConfirmation);
    row->addItem(hspacer());
    row->addWidget(m_ui->buttonCancel);
    row->addWidget(m_ui->buttonAction);
    layout->addLayout(row);
    // Tab leads from the arming box to Cancel and then to the action button.
    setTabOrder(m_ui->checkConfirmation, m_ui->buttonCancel);
    setTabOrder(m_ui->buttonCancel, m_ui->buttonAction);

    // accept is virtual: the button reaches the second question, never QDialog::accept directly.
    connect(m_ui->buttonAction, &QPushButton::clicked, this, [this]() { accept(); });
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->checkConfirmation, &QCheckBox::toggled, m_ui->buttonAction, &QPushButton::setEnabled);
}

ArmedDialog::~ArmedDialog()
{
    // Frees the struct of pointers alone. The widgets it points to are children of the dialog and
    // go with it in the QWidget destructor.
    delete m_ui;
}

int ArmedDialog::exec()
{
    // Every run starts disarmed, whatever the last one left. The result is QDialog::Accepted only after
    // the second confirmation (accept below), else QDialog::Rejected.
    m_ui->buttonAction->setEnabled(false);
    // If the box was ticked, this emits toggled, which disables the button too. If it was already
    // clear, as on a first run, no signal comes and the setEnabled call above is what disarms the
    // dialog.
    m_ui->checkConfirmation->setChecked(false);
    return QDialog::exec();
}

// Cancel is the default button of the box, so pressing Enter at once does not confirm, and closing
// the box with Escape counts as Cancel. An answer other than OK rejects the whole dialog instead
// of returning to it: the user has to start over and tick the arming box again.
void ArmedDialog::accept()
{
    const QMessageBox::StandardButton answer =
        QMessageBox::warning(this, tr_in(m_texts.classContext, m_texts.title),
                             tr_in(m_texts.classContext, m_texts.question), QMessageBox::Ok | QMessageBox::Cancel,
                             QMessageBox::Cancel);
    if (answer == QMessageBox::Ok)
        QDialog::accept();
    else
        QDialog::reject();
}

namespace {

// The entries are matched to the fields of Texts by position, and as all are strings a swapped
// pair would still compile. Title and question are marked under the class context because accept
// looks them up there; the others use the form's context.
const ArmedDialog::Texts k_clean = {
    "CleanDialog",
    "qx::CleanDialog",
    QT_TRANSLATE_NOOP("qx::CleanDialog", "Clean Photo Downloads"),
    QT_TRANSLATE_NOOP("CleanDialog", "Clean Download Folder"),
    QT_TRANSLATE_NOOP("CleanDialog", "This will delete the download folder on the selected nodes."),
    QT_TRANSLATE_NOOP("CleanDialog", "Enable clean operation"),
    "buttonClean",
    QT_TRANSLATE_NOOP("CleanDialog", "Clean"),
    QT_TRANSLATE_NOOP("qx::CleanDialog", "Please confirm you really want to clean selected nodes."),
};

const ArmedDialog::Texts k_format = {
    "FormatDialog",
    "qx::FormatDialog",
    QT_TRANSLATE_NOOP("qx::FormatDialog", "Format Memory Card"),
    QT_TRANSLATE_NOOP("FormatDialog", "Format Memory Card"),
    QT_TRANSLATE_NOOP("FormatDialog", "This will format the memory cards in the selected cameras."),
    QT_TRANSLATE_NOOP("FormatDialog", "Enable format operation"),
    "buttonFormat",
    QT_TRANSLATE_NOOP("FormatDialog", "Format"),
    QT_TRANSLATE_NOOP("qx::FormatDialog", "Please confirm you really want to format the memory cards."),
};

}  // namespace

CleanDialog::CleanDialog(QWidget* parent) : ArmedDialog(parent, k_clean) {}

FormatDialog::FormatDialog(QWidget* parent) : ArmedDialog(parent, k_format) {}

// ---- delete -------------------------------------------------------------------------------------------

DeleteDialog::DeleteDialog(QWidget* parent) : Dialog(parent, "Delete Photos"), m_ui(new ConfirmForm)
{
    QVBoxLayout* layout = build_top(this, *m_ui, "DeleteDialog", QT_TRANSLATE_NOOP("DeleteDialog", "Delete Photos"),
                                    QT_TRANSLATE_NOOP("DeleteDialog", "Warning, this operation is not reversible."),
                                    nullptr);
    // The text is a placeholder: confirm replaces it with the number of photos before the window
    // opens.
    m_ui->labelInfo = named(new QLabel(QStringLiteral("TextLabel"), this), "labelInfo");
    m_ui->labelInfo->setAlignment(Qt::AlignCenter);
    m_ui->labelInfo->setWordWrap(true);
    m_ui->labelInfo->setMargin(0);
    layout->addWidget(m_ui->labelInfo);
    layout->addItem(vspacer());

    QFormLayout* form = named(new QFormLayout, "formLayout");
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
    const QMargins margins = form->contentsMargins();
    // The side margins stay as the style gives them; the top becomes 10 and the bottom 15.
    form->setContentsMargins(margins.left(), 10, margins.right(), 15);
    m_ui->checkConfirmation =
        named(new QCheckBox(tr_in("DeleteDialog", "Enable delete button"), this), "checkConfirmation");
    m_ui->checkDeleteFiles =
        named(new QCheckBox(tr_in("DeleteDialog", "Delete files from download folder"), this), "checkDeleteFiles");
    form->setWidget(0, QFormLayout::LabelRole, m_ui->checkConfirmation);
    form->setWidget(1, QFormLayout::LabelRole, m_ui->checkDeleteFiles);
    layout->addLayout(form);

    QHBoxLayout* row = named(new QHBoxLayout, "horizontalLayout_2");
    m_ui->buttonCancel = named(new QPushButton(tr_in("DeleteDialog", "Cancel"), this), "buttonCancel");
    m_ui->buttonAction = named(new QPushButton(tr_in("DeleteDialog", "Delete"), this), "buttonDelete");
    row->addItem(hspacer());
    row->addWidget(m_ui->buttonCancel);
    row->addWidget(m_ui->buttonAction);
    layout->addLayout(row);
    setTabOrder(m_ui->buttonCancel, m_ui->buttonAction);

    connect(m_ui->buttonAction, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    // checkDeleteFiles is not connected: it changes what is deleted but does not arm the button.
    connect(m_ui->checkConfirmation, &QCheckBox::toggled, m_ui->buttonAction, &QPushButton::setEnabled);
}

DeleteDialog::~DeleteDialog()
{
    delete m_ui;
}

// Returns without opening a window in two cases: an invalid selection is refused, and a selection
// other than All goes straight through when confirmation is switched off, with deleteFilesFromDisk
// passed on unchanged. Otherwise the dialog is disarmed, filled in and run.
DeleteDialog::Choice DeleteDialog::confirm(const photoselection_t& selection, bool confirmDeleteOperations,
                                           bool deleteFilesFromDisk)
{
    if (!photoselection_is_valid(selection))
        return Choice{false, false};
    // Removing every photo is always confirmed, whatever the option says.
    if (!confirmDeleteOperations && selection.mode != PHOTOSELECTION_All)
        return Choice{true, deleteFilesFromDisk};

    m_ui->buttonAction->setEnabled(false);
    m_ui->checkConfirmation->setChecked(false);
    m_ui->checkDeleteFiles->setChecked(deleteFilesFromDisk);
    // The count is used for the wording alone. Three ids in a mode other than All or Single read
    // "3 photos"; one id takes the singular text, as does mode Single whatever the count.
    const size_t count = selection.photoIds.size();
    if (selection.mode == PHOTOSELECTION_All)
        m_ui->labelInfo->setText(tr("This will delete ALL photos."));
    else if (selection.mode == PHOTOSELECTION_Single || count == 1)
        m_ui->labelInfo->setText(tr("This will delete 1 photo."));
    else
        m_ui->labelInfo->setText(tr("This will delete %1 photos.").arg(qulonglong(count)));
    const bool accepted = QDialog::exec() == QDialog::Accepted;
    // The file choice is read after a cancel as well, so a caller must look at accepted before
    // acting on deleteFiles.
    return Choice{accepted, m_ui->checkDeleteFiles->isChecked()};
}

DeleteDialog::Choice DeleteDialog::confirm(const photoselection_t& selection)
{
    // Without a global context, options is null and the cautious defaults apply: ask first and
    // leave the files box clear.
    const Options* options = gblCtx ? AppContext().options() : nullptr;
    return confirm(selection, options ? options->confirmDeleteOperations : true,
                   options ? options->deleteFilesFromDisk : false);
}

}  // namespace qx
