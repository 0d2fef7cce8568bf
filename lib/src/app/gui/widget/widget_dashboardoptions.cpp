/*
 * Builds three check boxes and keeps them in step with the dashboard block of the options record.
 * A toggle makes updateOptions copy all three boxes into the record and announce it
 * application-wide; the announcement returns through populateOptions, which sets the boxes with
 * their signals blocked, so the round ends there.
 */
#include "app/gui/widget/widget_dashboardoptions.h"

#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace Ui {

class DashboardOptionsWidget {
public:
    QCheckBox* check_showPhotos;
    QCheckBox* check_applyPhotoRotation;
    QCheckBox* check_applyCameraRotation;

    void setupUi(QWidget* form)
    {
        // This class is no QObject and has no tr() of its own, so the translation context is given
        // by name.
        auto tr = [](const char* text) { return QCoreApplication::translate("DashboardOptionsWidget", text); };
        form->setObjectName("DashboardOptionsWidget");
        QVBoxLayout* layout = new QVBoxLayout(form);
        QGroupBox* group = qx::named<QGroupBox>(form, "group_ui");
        group->setTitle(tr("UI"));
        QVBoxLayout* boxes = new QVBoxLayout(group);
        check_showPhotos = qx::named<QCheckBox>(group, "check_showPhotos");
        check_showPhotos->setText(tr("Show Photos"));
        boxes->addWidget(check_showPhotos);
        layout->addWidget(group);

        // Sets the two rotation pointers, which hold nothing usable before this call.
        qx::make_orientation_group(form, "DashboardOptionsWidget", check_applyPhotoRotation, check_applyCameraRotation);
    }
};

}  // namespace Ui

namespace qx {

DashboardOptionsWidget::DashboardOptionsWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::DashboardOptionsWidget)
{
    m_ui->setupUi(this);
    if (GUIApplication* app = panel_application())
        connect(app, &GUIApplication::optionsChanged, this, &DashboardOptionsWidget::populateOptions);
    for (QCheckBox* check : {m_ui->check_showPhotos, m_ui->check_applyPhotoRotation, m_ui->check_applyCameraRotation})
        connect(check, &QCheckBox::toggled, this, &DashboardOptionsWidget::updateOptions);
    populateOptions();
}

DashboardOptionsWidget::~DashboardOptionsWidget()
{
    // The Ui object is a plain holder without a Qt parent, so it is deleted here; the check boxes
    // belong to the widget tree.
    delete m_ui;
}

Options::Dashboard* DashboardOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->dashboard : nullptr;
}

void DashboardOptionsWidget::populateOptions()
{
    Options::Dashboard* block = options();
    if (!block)
        return;
    {
        // Without the blockers the first setChecked could run updateOptions while the other boxes
        // still hold old states: with all boxes off and showPhotos and applyPhotoRotation true in
        // the record, ticking the first would write applyPhotoRotation back as false.
        const QSignalBlocker b1(m_ui->check_showPhotos), b2(m_ui->check_applyPhotoRotation),
            b3(m_ui->check_applyCameraRotation);
        m_ui->check_showPhotos->setChecked(block->showPhotos);
        m_ui->check_applyPhotoRotation->setChecked(block->applyPhotoRotation);
        m_ui->check_applyCameraRotation->setChecked(block->applyCameraRotation);
    }
    emit optionsUpdated();
}

void DashboardOptionsWidget::updateOptions()
{
    Options::Dashboard* block = options();
    if (!block)
        return;
    block->showPhotos = m_ui->check_showPhotos->isChecked();
    block->applyPhotoRotation = m_ui->check_applyPhotoRotation->isChecked();
    block->applyCameraRotation = m_ui->check_applyCameraRotation->isChecked();
    emit optionsUpdated();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

}  // namespace qx
