/*
 * Builds the filmstrip's option panel and keeps its controls and the shared options record in
 * step. A user's edit goes through updateOptions, which copies all the controls into the record,
 * tells the host and then the application. The application's signal comes back to populateOptions,
 * which loads the record into the controls with their signals blocked, so the round trip ends
 * there. The record is looked up again on each call, and both directions do nothing while there is
 * none.
 */
#include "app/gui/widget/widget_filmstripoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace Ui {

class FilmstripOptionsWidget {
public:
    QComboBox* combo_layoutMode;
    QLabel* label_gridColumns;
    QSlider* slider_gridColumns;
    QCheckBox* check_showDetails;
    QCheckBox* check_applyPhotoRotation;
    QCheckBox* check_applyCameraRotation;

    void setupUi(QWidget* form)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("FilmstripOptionsWidget", text); };
        form->setObjectName("FilmstripOptionsWidget");
        QVBoxLayout* layout = new QVBoxLayout(form);

        QGroupBox* group = qx::named<QGroupBox>(form, "group_layout");
        group->setTitle(tr("Layout"));
        QFormLayout* rows = new QFormLayout(group);
        // The item order has to match LayoutMode: populateOptions and updateOptions cast between
        // the combo's index and the enum value directly.
        combo_layoutMode = qx::named<QComboBox>(group, "combo_layoutMode");
        // The mode names are the options file's own words and stay untranslated.
        combo_layoutMode->addItems({"Automatic", "Horizontal", "Vertical", "Grid"});
        QLabel* modeLabel = qx::named<QLabel>(group, "label_layoutMode");
        modeLabel->setText(tr("Layout Mode:"));
        rows->addRow(modeLabel, combo_layoutMode);
        label_gridColumns = qx::named<QLabel>(group, "label_gridColumns");
        label_gridColumns->setText(tr("Thumbnail Size:"));
        slider_gridColumns = qx::make_option_slider(group, "slider_gridColumns", 1, 16);
        rows->addRow(label_gridColumns, slider_gridColumns);
        layout->addWidget(group);

        group = qx::named<QGroupBox>(form, "group_ui");
        group->setTitle(tr("UI"));
        QVBoxLayout* boxes = new QVBoxLayout(group);
        check_showDetails = qx::named<QCheckBox>(group, "check_showDetails");
        check_showDetails->setText(tr("Show Photo details"));
        boxes->addWidget(check_showDetails);
        layout->addWidget(group);

        // The two rotation check boxes get their pointers here; the constructor connects them
        // right after setupUi.
        qx::make_orientation_group(form, "FilmstripOptionsWidget", check_applyPhotoRotation, check_applyCameraRotation);
    }

    // The thumbnail size only means something where the strip wraps into columns.
    void showLayoutMode(LayoutMode mode)
    {
        // Horizontal and Vertical only grey the slider out. Its value stays and updateOptions
        // still writes it, so the size is kept for a later return to Grid.
        const bool columns = mode == LAYOUTMODE_Automatic || mode == LAYOUTMODE_Grid;
        label_gridColumns->setEnabled(columns);
        slider_gridColumns->setEnabled(columns);
    }
};

}  // namespace Ui

namespace qx {

FilmstripOptionsWidget::FilmstripOptionsWidget(QWidget* parent)
    : QWidget(parent), m_ui(new Ui::FilmstripOptionsWidget)
{
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &FilmstripOptionsWidget::populateOptions);
    connect(m_ui->combo_layoutMode, &QComboBox::currentIndexChanged, this, &FilmstripOptionsWidget::updateOptions);
    connect(m_ui->slider_gridColumns, &QSlider::valueChanged, this, &FilmstripOptionsWidget::updateOptions);
    for (QCheckBox* check : {m_ui->check_showDetails, m_ui->check_applyPhotoRotation, m_ui->check_applyCameraRotation})
        connect(check, &QCheckBox::toggled, this, &FilmstripOptionsWidget::updateOptions);
    // This first load emits optionsUpdated before a host can have connected to it, so a host has
    // to fetch the starting state itself.
    populateOptions();
}

FilmstripOptionsWidget::~FilmstripOptionsWidget()
{
    // Frees only the struct of pointers; the controls are child widgets, which Qt deletes with
    // this one.
    delete m_ui;
}

Options::Filmstrip* FilmstripOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->filmstrip : nullptr;
}

void FilmstripOptionsWidget::populateOptions()
{
    Options::Filmstrip* block = options();
    if (!block)
        return;
    {
        // Without the blockers the first setter that changes a value would run updateOptions,
        // which would write the controls not loaded yet, still holding old values, over the
        // record.
        const QSignalBlocker b1(m_ui->combo_layoutMode), b2(m_ui->slider_gridColumns), b3(m_ui->check_showDetails),
            b4(m_ui->check_applyPhotoRotation), b5(m_ui->check_applyCameraRotation);
        // A mode outside the name list shows as the first item; the record keeps its value until
        // the next edit.
        m_ui->combo_layoutMode->setCurrentIndex(block->layoutMode < LayoutMode_num_names ? int(block->layoutMode) : 0);
        // The slider grows the thumbnails: its right end is one column.
        QSlider* slider = m_ui->slider_gridColumns;
        // Mirrored within the range 1 to 16: 4 columns put the slider at 1 + 16 - 4 = 13.
        slider->setValue(slider->minimum() + slider->maximum() - block->gridColumns);
        m_ui->check_showDetails->setChecked(block->showDetails);
        m_ui->check_applyPhotoRotation->setChecked(block->applyPhotoRotation);
        m_ui->check_applyCameraRotation->setChecked(block->applyCameraRotation);
        m_ui->showLayoutMode(block->layoutMode);
    }
    emit optionsUpdated();
}

void FilmstripOptionsWidget::updateOptions()
{
    Options::Filmstrip* block = options();
    if (!block)
        return;
    // A combo without a selection reports -1, which is stored as mode 0.
    block->layoutMode = LayoutMode(qMax(0, m_ui->combo_layoutMode->currentIndex()));
    const QSlider* slider = m_ui->slider_gridColumns;
    // The inverse of the mirroring in populateOptions: slider 13 gives 4 columns again.
    block->gridColumns = slider->minimum() + slider->maximum() - slider->value();
    block->showDetails = m_ui->check_showDetails->isChecked();
    block->applyPhotoRotation = m_ui->check_applyPhotoRotation->isChecked();
    block->applyCameraRotation = m_ui->check_applyCameraRotation->isChecked();
    m_ui->showLayoutMode(block->layoutMode);
    emit optionsUpdated();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

}  // namespace qx
