/*
 * Builds the Preview window's option panel and keeps its controls in step with the preview block
 * of the options record. A toggled box or changed spin goes through updateOptions, which stores
 * these controls together; the two colours take their own path through pick_colour and
 * store_colour. Either way optionsUpdated goes out first and then the application's
 * optionsChanged, which also comes back to this panel's own populateOptions. That slot therefore
 * blocks the controls' signals while it sets them, or loading would count as editing.
 */
#include "app/gui/widget/widget_previewoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Ui {

// Holds bare pointers to the controls that are used after construction; the widgets themselves
// belong to the form through Qt's parent links. The pointers are unset until setupUi has run.
class PreviewOptionsWidget {
public:
    QPushButton* button_selectBackgroundColour;
    QPushButton* button_resetBackgroundColour;
    QCheckBox* check_autoViewPhoto;
    QPushButton* button_selectGridColour;
    QPushButton* button_resetGridColour;
    QSpinBox* spin_gridRows;
    QSpinBox* spin_gridColumns;
    QCheckBox* check_applyPhotoRotation;
    QCheckBox* check_applyCameraRotation;

    void setupUi(QWidget* form)
    {
        // This class is no QObject and has no tr() of its own, so the captions are looked up under
        // a fixed context name. Without a matching translation the source text is shown.
        auto tr = [](const char* text) { return QCoreApplication::translate("PreviewOptionsWidget", text); };
        form->setObjectName("PreviewOptionsWidget");
        QVBoxLayout* layout = new QVBoxLayout(form);

        QGroupBox* group = qx::named<QGroupBox>(form, "group_ui");
        group->setTitle(tr("UI"));
        QGridLayout* grid = new QGridLayout(group);
        QLabel* label = qx::named<QLabel>(group, "label_backgroundColour");
        label->setText(tr("Background Colour:"));
        button_selectBackgroundColour = qx::named<QPushButton>(group, "button_selectBackgroundColour");
        // Black here and white for the grid are the same colours the Reset buttons store. They
        // show only until populateOptions has an options record to read.
        button_selectBackgroundColour->setStyleSheet("background-color: rgb(0, 0, 0);");
        button_resetBackgroundColour = qx::named<QPushButton>(group, "button_resetBackgroundColour");
        button_resetBackgroundColour->setText(tr("Reset"));
        grid->addWidget(label, 0, 0);
        grid->addWidget(button_selectBackgroundColour, 0, 1);
        grid->addWidget(button_resetBackgroundColour, 0, 2);
        check_autoViewPhoto = qx::named<QCheckBox>(group, "check_autoViewPhoto");
        check_autoViewPhoto->setText(tr("Auto view new photos"));
        grid->addWidget(check_autoViewPhoto, 1, 0, 1, 3);
        layout->addWidget(group);

        group = qx::named<QGroupBox>(form, "group_gridOverlay");
        group->setTitle(tr("Grid Overlay"));
        grid = new QGridLayout(group);
        label = qx::named<QLabel>(group, "label_gridColour");
        label->setText(tr("Colour:"));
        button_selectGridColour = qx::named<QPushButton>(group, "button_selectGridColour");
        button_selectGridColour->setStyleSheet("background-color: rgb(255, 255, 255);");
        button_resetGridColour = qx::named<QPushButton>(group, "button_resetGridColour");
        button_resetGridColour->setText(tr("Reset"));
        grid->addWidget(label, 0, 0);
        grid->addWidget(button_selectGridColour, 0, 1);
        grid->addWidget(button_resetGridColour, 0, 2);
        label = qx::named<QLabel>(group, "label_gridSize");
        label->setText(tr("Size:"));
        spin_gridRows = qx::make_grid_spin(group, "spin_gridRows", 2, 1000);
        // The drawn grid has at most a hundred columns; rows may go further.
        spin_gridColumns = qx::make_grid_spin(group, "spin_gridColumns", 2, 100);
        QLabel* times = qx::named<QLabel>(group, "label_gridTimes");
        times->setText(tr("x"));
        QHBoxLayout* size = new QHBoxLayout;
        size->addWidget(spin_gridRows);
        size->addWidget(times);
        size->addWidget(spin_gridColumns);
        grid->addWidget(label, 1, 0);
        grid->addLayout(size, 1, 1, 1, 2);
        layout->addWidget(group);

        // Sets the two rotation check box pointers, which the constructor connects and
        // populateOptions fills, so this call cannot be dropped or moved out of setupUi.
        qx::make_orientation_group(form, "PreviewOptionsWidget", check_applyPhotoRotation, check_applyCameraRotation);
    }
};

// The swatch shows the colour without its alpha.
void show_swatch(QPushButton* swatch, const QColor& colour)
{
    // HexRgb gives "#rrggbb", so white at half opacity, QColor(255, 255, 255, 128), yields
    // "background-color: #ffffff".
    swatch->setStyleSheet(QString("background-color: %1").arg(colour.name(QColor::HexRgb)));
}

}  // namespace Ui

namespace qx {

PreviewOptionsWidget::PreviewOptionsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::PreviewOptionsWidget)
{
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &PreviewOptionsWidget::populateOptions);
    // toggled fires for setChecked as well as for a click, which is why populateOptions has to
    // block these boxes.
    for (QCheckBox* check : {m_ui->check_autoViewPhoto, m_ui->check_applyPhotoRotation, m_ui->check_applyCameraRotation})
        connect(check, &QCheckBox::toggled, this, &PreviewOptionsWidget::updateOptions);
    connect(m_ui->spin_gridRows, &QSpinBox::valueChanged, this, &PreviewOptionsWidget::updateOptions);
    connect(m_ui->spin_gridColumns, &QSpinBox::valueChanged, this, &PreviewOptionsWidget::updateOptions);
    connect(m_ui->button_selectBackgroundColour, &QPushButton::clicked, this,
            &PreviewOptionsWidget::selectBackgroundColour);
    connect(m_ui->button_selectGridColour, &QPushButton::clicked, this, &PreviewOptionsWidget::selectGridColour);
    connect(m_ui->button_resetBackgroundColour, &QPushButton::clicked, this,
            &PreviewOptionsWidget::resetBackgroundColour);
    connect(m_ui->button_resetGridColour, &QPushButton::clicked, this, &PreviewOptionsWidget::resetGridColour);
    populateOptions();
}

PreviewOptionsWidget::~PreviewOptionsWidget()
{
    // Frees only the struct of pointers; the controls are deleted as children when the QWidget
    // base is destroyed.
    delete m_ui;
}

Options::Preview* PreviewOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->preview : nullptr;
}

void PreviewOptionsWidget::populateOptions()
{
    Options::Preview* block = options();
    if (!block)
        return;
    {
        // Without the blockers the first control to change would call updateOptions, which would
        // store the controls not yet loaded. With gridRows going from 3 to 4 and autoViewPhoto
        // changing too, toggling the box would write the old 3 back over the 4.
        const QSignalBlocker b1(m_ui->check_autoViewPhoto), b2(m_ui->spin_gridRows), b3(m_ui->spin_gridColumns),
            b4(m_ui->check_applyPhotoRotation), b5(m_ui->check_applyCameraRotation);
        m_ui->check_autoViewPhoto->setChecked(block->autoViewPhoto);
        m_ui->spin_gridRows->setValue(block->gridRows);
        m_ui->spin_gridColumns->setValue(block->gridColumns);
        m_ui->check_applyPhotoRotation->setChecked(block->applyPhotoRotation);
        m_ui->check_applyCameraRotation->setChecked(block->applyCameraRotation);
        // The swatches are plain buttons whose style sheet emits none of the connected signals, so
        // they need no blocker.
        Ui::show_swatch(m_ui->button_selectBackgroundColour, qcolor_from_colour(block->backgroundColour));
        Ui::show_swatch(m_ui->button_selectGridColour, qcolor_from_colour(block->gridColour));
    }
    // Sent on each load, whether or not a value differs. One edit in this panel therefore signals
    // twice when there is an application: from updateOptions, and again from here by way of
    // optionsChanged.
    emit optionsUpdated();
}

void PreviewOptionsWidget::updateOptions()
{
    Options::Preview* block = options();
    if (!block)
        return;
    // All five values are stored whichever control changed, so the controls must already mirror
    // the block. The colours are left out because a swatch has lost the alpha and cannot serve as
    // their source.
    block->autoViewPhoto = m_ui->check_autoViewPhoto->isChecked();
    block->gridRows = m_ui->spin_gridRows->value();
    block->gridColumns = m_ui->spin_gridColumns->value();
    block->applyPhotoRotation = m_ui->check_applyPhotoRotation->isChecked();
    block->applyCameraRotation = m_ui->check_applyCameraRotation->isChecked();
    emit optionsUpdated();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

namespace {

// Stores a colour shown on a swatch and tells the Preview window and every panel.
void store_colour(PreviewOptionsWidget* panel, QPushButton* swatch, colour_t& option, const QColor& colour)
{
    // The record is written before either signal goes out, since listeners such as populateOptions
    // read the colour from there.
    Ui::show_swatch(swatch, colour);
    colour_from_qcolor(option, colour);
    emit panel->optionsUpdated();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

// Asks for a colour, starting from the one stored; the panel's menu comes back after the dialog.
void pick_colour(PreviewOptionsWidget* panel, QPushButton* swatch, colour_t& option, const QString& title)
{
    // The stored colour is the one the swatch shows; a style-sheet colour reaches the swatch's palette
    // only once it has been polished on screen.
    const QColor initial = qcolor_from_colour(option);
    // Made before the dialog opens, so that reopen() below can bring back the menu that holds this
    // panel.
    MenuKeeper keeper(panel);
    GUIApplication* app = panel_application();
    // Blocks in a nested event loop until the dialog closes. The option reference is held all that
    // time, so the options record has to outlive the dialog.
    const QColor chosen =
        QColorDialog::getColor(initial, app ? static_cast<QWidget*>(app->window()) : nullptr, title);
    keeper.reopen();
    // A cancelled dialog returns an invalid colour; then nothing is stored and no signal is sent.
    if (chosen.isValid())
        store_colour(panel, swatch, option, chosen);
}

}  // namespace

void PreviewOptionsWidget::selectBackgroundColour()
{
    if (Options::Preview* block = options())
        pick_colour(this, m_ui->button_selectBackgroundColour, block->backgroundColour,
                    tr("Choose the colour for the display background"));
}

void PreviewOptionsWidget::selectGridColour()
{
    if (Options::Preview* block = options())
        pick_colour(this, m_ui->button_selectGridColour, block->gridColour, tr("Choose the colour for the grid overlay"));
}

void PreviewOptionsWidget::resetBackgroundColour()
{
    // Takes the same path as a picked colour, so the swatch, the record and the listeners are
    // updated together, even if the colour was black already.
    if (Options::Preview* block = options())
        store_colour(this, m_ui->button_selectBackgroundColour, block->backgroundColour, QColor(0, 0, 0, 255));
}

void PreviewOptionsWidget::resetGridColour()
{
    if (Options::Preview* block = options())
        store_colour(this, m_ui->button_selectGridColour, block->gridColour, QColor(255, 255, 255, 255));
}

}  // namespace qx
