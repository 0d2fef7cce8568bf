/*
 * Builds the controls the option panels share and hangs a panel under a tool button as a pop-up
 * menu. The builder functions return widgets that are already configured, and setupUi puts them
 * together into the live-view overlay form and keeps pointers to the controls whose values are
 * loaded and stored. MenuKeeper works on the finished menu: it finds it from the panel inside, so
 * it has to be built while that menu is still open.
 */
#include "app/gui/widget/widget_viewoptions.h"

#include "app/gui/widget/widget_panel.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace qx {

MenuKeeper::MenuKeeper(QWidget* panel)
{
    // A menu is a top-level window, so window() called on a panel inside it yields the menu. For a
    // panel shown in an ordinary window the cast gives null, and reopen() then does nothing.
    QMenu* menu = panel ? qobject_cast<QMenu*>(panel->window()) : nullptr;
    if (menu && menu->isVisible()) {
        m_menu = menu;
        m_position = menu->pos();
    }
}

void MenuKeeper::reopen()
{
    // The QPointer turns null if the menu was destroyed while the dialog ran.
    if (m_menu && !m_menu->isVisible())
        m_menu->popup(m_position);
}

QMenu* attach_option_panel(QToolButton* button, QWidget* host, QWidget* panel)
{
    QWidget* container = new QWidget(host);
    QVBoxLayout* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);
    QWidgetAction* action = new QWidgetAction(host);
    // The action takes ownership of the container, and the menu shows that same widget instead of
    // a copy.
    action->setDefaultWidget(container);
    QMenu* menu = new QMenu(host);
    menu->addAction(action);
    if (button) {
        // The button does not take ownership of the menu; the host deletes it as its parent.
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
    }
    return menu;
}

QLabel* make_percent_label(QWidget* parent, const char* name)
{
    QLabel* label = named<QLabel>(parent, name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setText(QStringLiteral("000 %"));
    // The size hint depends on the text and alignment set above, so it is read last. Three digits
    // are enough for the overlay form, whose brightness ends at 400 %.
    label->setFixedSize(label->sizeHint());
    return label;
}

void set_percent_label(QLabel* label, int percent)
{
    label->setText(QString::asprintf("%d %%", percent));
}

QSlider* make_option_slider(QWidget* parent, const char* name, int minimum, int maximum)
{
    QSlider* slider = named<QSlider>(parent, name);
    slider->setOrientation(Qt::Horizontal);
    slider->setRange(minimum, maximum);
    slider->setSingleStep(1);
    return slider;
}

QSpinBox* make_grid_spin(QWidget* parent, const char* name, int minimum, int maximum)
{
    QSpinBox* spin = named<QSpinBox>(parent, name);
    spin->setRange(minimum, maximum);
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    return spin;
}

QGroupBox* make_orientation_group(QWidget* form, const char* context, QCheckBox*& photo, QCheckBox*& camera)
{
    QGroupBox* group = named<QGroupBox>(form, "group_orientation");
    group->setTitle(QCoreApplication::translate(context, "Orientation"));
    QVBoxLayout* boxes = new QVBoxLayout(group);
    photo = named<QCheckBox>(group, "check_applyPhotoRotation");
    photo->setText(QCoreApplication::translate(context, "Apply rotation from Photo EXIF"));
    camera = named<QCheckBox>(group, "check_applyCameraRotation");
    camera->setText(QCoreApplication::translate(context, "Apply rotation from Camera Metadata"));
    boxes->addWidget(photo);
    boxes->addWidget(camera);
    // Without a layout on the form, placing the group is left to the caller.
    if (form->layout())
        form->layout()->addWidget(group);
    return group;
}

}  // namespace qx

namespace Ui {

void LiveviewOverlayOptions::setupUi(QWidget* form, const char* context)
{
    auto tr = [context](const char* text) { return QCoreApplication::translate(context, text); };
    QVBoxLayout* layout = new QVBoxLayout(form);
    check_showLiveview = qx::named<QCheckBox>(form, "check_showLiveview");
    check_showLiveview->setText(tr("Show Live View Overlay"));
    layout->addWidget(check_showLiveview);

    QGroupBox* transparency = qx::named<QGroupBox>(form, "group_transparency");
    transparency->setTitle(tr("Transparency"));
    QHBoxLayout* row = new QHBoxLayout(transparency);
    slider_overlayTransparency = qx::make_option_slider(transparency, "slider_overlayTransparency", 0, 100);
    label_overlayTransparency = qx::make_percent_label(transparency, "label_overlayTransparency");
    row->addWidget(slider_overlayTransparency);
    row->addWidget(label_overlayTransparency);
    layout->addWidget(transparency);

    QGroupBox* brightness = qx::named<QGroupBox>(form, "group_brightnessBoost");
    brightness->setTitle(tr("Brightness Boost"));
    row = new QHBoxLayout(brightness);
    // Positions are tens of percent, so 1 to 40 stands for 10 to 400 %. A stored 105 loads as
    // position 10 while the label shows 105 %; the next store writes 100.
    slider_brightnessBoost = qx::make_option_slider(brightness, "slider_brightnessBoost", 1, 40);
    label_brightnessBoost = qx::make_percent_label(brightness, "label_brightnessBoost");
    row->addWidget(slider_brightnessBoost);
    row->addWidget(label_brightnessBoost);
    layout->addWidget(brightness);

    // Made without a parent, since addLayout below hands it to the form's layout.
    QHBoxLayout* review = new QHBoxLayout;
    QLabel* reviewLabel = qx::named<QLabel>(form, "label_photoReviewTime");
    reviewLabel->setText(tr("Photo Review Time:"));
    spin_photoReviewTime = qx::named<QSpinBox>(form, "spin_photoReviewTime");
    spin_photoReviewTime->setRange(0, 99);
    spin_photoReviewTime->setSuffix(tr(" seconds"));
    reviewLabel->setBuddy(spin_photoReviewTime);
    review->addWidget(reviewLabel);
    review->addWidget(spin_photoReviewTime);
    layout->addLayout(review);
}

void LiveviewOverlayOptions::showPercents(int transparency, int brightness)
{
    // Both values are percentages, not slider positions: brightness position 12 arrives here as
    // 120.
    qx::set_percent_label(label_overlayTransparency, transparency);
    qx::set_percent_label(label_brightnessBoost, brightness);
}

}  // namespace Ui
