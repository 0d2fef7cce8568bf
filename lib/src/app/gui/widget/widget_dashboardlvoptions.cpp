/*
 * Ties the live-view overlay controls to the dashboard block of the options record, in both
 * directions. A change in a control goes through updateOptions into the record and out as the
 * application's optionsChanged, to which this panel's own populateOptions is also connected.
 * Without a record both paths do nothing.
 */
#include "app/gui/widget/widget_dashboardlvoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

namespace Ui {

class DashboardLVOptionsWidget : public LiveviewOverlayOptions {
public:
    void setupUi(QWidget* form)
    {
        form->setObjectName("DashboardLVOptionsWidget");
        LiveviewOverlayOptions::setupUi(form, "DashboardLVOptionsWidget");
    }
};

}  // namespace Ui

namespace qx {

DashboardLVOptionsWidget::DashboardLVOptionsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::DashboardLVOptionsWidget)
{
    // Comes first, because the connects below dereference the controls.
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &DashboardLVOptionsWidget::populateOptions);
    connect(m_ui->check_showLiveview, &QCheckBox::toggled, this, &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->slider_overlayTransparency, &QSlider::valueChanged, this, &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->slider_brightnessBoost, &QSlider::valueChanged, this, &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->spin_photoReviewTime, &QSpinBox::valueChanged, this, &DashboardLVOptionsWidget::updateOptions);
    populateOptions();
}

DashboardLVOptionsWidget::~DashboardLVOptionsWidget()
{
    delete m_ui;
}

Options::Dashboard* DashboardLVOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->dashboard : nullptr;
}

void DashboardLVOptionsWidget::populateOptions()
{
    Options::Dashboard* block = options();
    if (!block)
        return;
    m_ui->load(*block);
    emit optionsUpdated();
}

void DashboardLVOptionsWidget::updateOptions()
{
    Options::Dashboard* block = options();
    if (!block)
        return;
    // Stored before any signal goes out, so that listeners re-reading the record find the new
    // values.
    m_ui->store(*block);
    emit optionsUpdated();
    // This comes back to populateOptions, which emits optionsUpdated again, so the host can hear
    // two for one change.
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

}  // namespace qx
