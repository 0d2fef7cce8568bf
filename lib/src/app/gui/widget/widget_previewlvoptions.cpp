/*
 * Fills the live-view overlay controls from the preview block of the options record and stores
 * them back when one of them changes. The constructor builds and connects the controls, then loads
 * them. After that populateOptions carries values from the record to the controls whenever the
 * application emits optionsChanged, and updateOptions carries them the other way. Both end in
 * optionsUpdated, and both do nothing while there is no options record.
 */
#include "app/gui/widget/widget_previewlvoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

namespace Ui {

class PreviewLVOptionsWidget : public LiveviewOverlayOptions {
public:
    void setupUi(QWidget* form)
    {
        form->setObjectName("PreviewLVOptionsWidget");
        LiveviewOverlayOptions::setupUi(form, "PreviewLVOptionsWidget");
    }
};

}  // namespace Ui

namespace qx {

PreviewLVOptionsWidget::PreviewLVOptionsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::PreviewLVOptionsWidget)
{
    // Must come first: the connects and the initial load below dereference the controls made here.
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &PreviewLVOptionsWidget::populateOptions);
    connect(m_ui->check_showLiveview, &QCheckBox::toggled, this, &PreviewLVOptionsWidget::updateOptions);
    connect(m_ui->slider_overlayTransparency, &QSlider::valueChanged, this, &PreviewLVOptionsWidget::updateOptions);
    connect(m_ui->slider_brightnessBoost, &QSlider::valueChanged, this, &PreviewLVOptionsWidget::updateOptions);
    connect(m_ui->spin_photoReviewTime, &QSpinBox::valueChanged, this, &PreviewLVOptionsWidget::updateOptions);
    // Nobody outside can be connected yet, so the optionsUpdated sent from this call goes unheard.
    populateOptions();
}

PreviewLVOptionsWidget::~PreviewLVOptionsWidget()
{
    delete m_ui;
}

Options::Preview* PreviewLVOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->preview : nullptr;
}

void PreviewLVOptionsWidget::populateOptions()
{
    Options::Preview* block = options();
    if (!block)
        return;
    m_ui->load(*block);
    emit optionsUpdated();
}

void PreviewLVOptionsWidget::updateOptions()
{
    Options::Preview* block = options();
    if (!block)
        return;
    m_ui->store(*block);
    // Only the Preview window draws these; the other panels need not re-read the options.
    emit optionsUpdated();
}

}  // namespace qx
