/*
 * Warns the user, in an application-modal dialog, while cameras are in the lost state, listing
 * them in a filtered view of the camera table. show() starts a repeating timer whose timeouts play
 * the sound, and each way of closing stops it. Close runs accept(), which stores the checkbox in
 * the options; reject() discards it. The model's row signals lead to checkConnection(), which
 * closes the dialog by itself once the list is empty.
 */
#include "app/gui/gui_cameralostdialog.h"

#include "app/appcontext.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "qx/core/context.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>

namespace Ui {

// Widgets are children of the dialog, which deletes them. Visible text is left to retranslateUi(),
// called last because it writes to labels and buttons that must already exist.
void CameraLostDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("CameraLostDialog");
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->resize(498, 400);
    dialog->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    dialog->setModal(true);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);
    label_3 = new QLabel(dialog);
    label_3->setObjectName("label_3");
    label_3->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    label_3->setPixmap(QPixmap(QStringLiteral(":/icons/v4/exclamation.svg")));
    label_3->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_3);
    label_4 = new QLabel(dialog);
    label_4->setObjectName("label_4");
    QFont font;
    font.setPointSize(14);
    font.setWeight(QFont::Bold);
    label_4->setFont(font);
    label_4->setTextFormat(Qt::RichText);
    verticalLayout_2->addWidget(label_4);
    label_5 = new QLabel(dialog);
    label_5->setObjectName("label_5");
    label_5->setWordWrap(true);
    label_5->setMargin(10);
    verticalLayout_2->addWidget(label_5);
    table = new QTableView(dialog);
    table->setObjectName("table");
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalLayout_2->addWidget(table);
    // Created without a parent; addLayout() below hands it to the vertical layout.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    check_DisablePopup = new QCheckBox(dialog);
    check_DisablePopup->setObjectName("check_DisablePopup");
    horizontalLayout_2->addWidget(check_DisablePopup);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    button_Close = new QPushButton(dialog);
    button_Close->setObjectName("button_Close");
    horizontalLayout_2->addWidget(button_Close);
    verticalLayout_2->addLayout(horizontalLayout_2);
    QWidget::setTabOrder(table, check_DisablePopup);
    QWidget::setTabOrder(check_DisablePopup, button_Close);
    retranslateUi(dialog);
}

void CameraLostDialog::retranslateUi(QDialog*)
{
    // The context string is part of the lookup key, so it must match the one in the translation
    // files.
    auto tr = [](const char* text) { return QCoreApplication::translate("CameraLostDialog", text); };
    // The label renders rich text, so a translation containing "<" or "&" has to be escaped to
    // show literally.
    label_4->setText(QStringLiteral("<p align=\"center\">%1</p>").arg(tr("Camera Disconnected").toHtmlEscaped()));
    label_5->setText(QStringLiteral("<p align=\"center\">%1</p><p align=\"center\">%2</p>")
                         .arg(tr("Please Check USB cables and camera power.").toHtmlEscaped(),
                              tr("Connection to the following cameras has been lost.").toHtmlEscaped()));
    check_DisablePopup->setText(tr("Do not show this warning again"));
    button_Close->setText(tr("Close"));
}

}  // namespace Ui

namespace qx {

namespace {

// The camera table's columns this list shows: Status, Name, Model and Serial.
const int k_shownColumns[] = {0, 1, 5, 6};
const int k_serialColumn = 6;
// Bound of the hiding loop, covering columns 0 to 30. A column with index 31 would stay visible
// unless this grows.
const int k_cameraColumns = 31;

}  // namespace

CameraLostDialog::CameraLostDialog(QWidget* parent) : Dialog(parent, "Warning"), m_ui(new Ui::CameraLostDialog)
{
    m_model.setStatuses({int(CAMERASTATUS_Lost)});
    // Refilters when a row's data changes, so a camera that is no longer lost leaves the list and
    // triggers rowsRemoved.
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);
    m_ui->setupUi(this);

    QTableView* table = m_ui->table;
    table->setModel(&m_model);
    setup_db_table(table, k_serialColumn);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < k_cameraColumns; ++column)
        table->hideColumn(column);
    for (int column : k_shownColumns)
        table->showColumn(column);

    connect(m_ui->button_Close, &QPushButton::clicked, this, &CameraLostDialog::accept);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &CameraLostDialog::checkConnection);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &CameraLostDialog::checkConnection);
    // Under another kind of application object the cast gives null and the timer runs without
    // sound.
    if (GUIApplication* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        connect(&m_timer, &QTimer::timeout, app, &GUIApplication::playCameraLostSound);
}

CameraLostDialog::~CameraLostDialog()
{
    delete m_ui;
}

// The option only presets the checkbox, inverted; it doesn't keep the dialog from showing. Without
// options the box is clear. The first sound comes one interval after opening.
void CameraLostDialog::show()
{
    const Options* options = panel_options();
    m_ui->check_DisablePopup->setChecked(options && !options->showCameraLostPopup);
    m_ui->button_Close->setFocus(Qt::PopupFocusReason);
    m_timer.start(k_soundInterval);
    QWidget::show();
}

void CameraLostDialog::accept()
{
    // Without options the choice is not stored, but the dialog still closes.
    if (Options* options = panel_options()) {
        options->showCameraLostPopup = !m_ui->check_DisablePopup->isChecked();
        options->apply();
    }
    m_timer.stop();
    QDialog::accept();
}

void CameraLostDialog::reject()
{
    m_timer.stop();
    QDialog::reject();
}

void CameraLostDialog::checkConnection()
{
    // With two lost cameras, the first to return leaves one row and the dialog stays; the second
    // leaves none and it closes.
    if (m_model.rowCount() > 0)
        return;
    m_timer.stop();
    // Bypasses this class's accept(), so a checkbox the user has not confirmed with Close is not
    // saved.
    QDialog::accept();
}

}  // namespace qx
