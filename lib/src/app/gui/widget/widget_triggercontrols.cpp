/*
 * Lays out the shutter, synchronised trigger, latch and power zoom controls and wires them to the
 * command hub by slot name. Commands go one way, from a control's signal to the hub. State comes
 * back another way: a change of selection, an inserted camera or an update of the primary camera
 * runs updateControls, which reads that camera's record afresh and sets the enabled state, labels
 * and zoom values. The zoom setters block signals, so showing a camera's state never turns into a
 * new command. The hub and the application may both be null, and the panel then stays up without
 * those connections.
 */
#include "app/gui/widget/widget_triggercontrols.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"

#include "qx/camera/camera.h"
#include "qx/db/schemacontext.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace Ui {

// Holds plain pointers that have no value until setupUi has run. The widgets are owned by the form
// through Qt's parent tree, so deleting this struct does not delete them. Object names matter
// here: a push button whose name starts with "button_" is connected to the hub slot named by the
// rest.
class TriggerControls {
public:
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox;
    QGridLayout* gridLayout_2;
    QPushButton* button_cameraSetShutterButtonOff;
    QPushButton* button_cameraSetShutterButtonHalf;
    QPushButton* button_cameraSetShutterButtonFull;
    QPushButton* button_cameraPressShutterButton;
    QGroupBox* group_synchronisedTrigger;
    QVBoxLayout* verticalLayout_3;
    QGridLayout* gridLayout;
    QPushButton* button_cameraCancelTrigger;
    QPushButton* button_cameraEngageTrigger;
    QPushButton* button_cameraReleaseTrigger;
    QPushButton* button_cameraSynchronisedTrigger;
    QHBoxLayout* horizontalLayout_7;
    QLabel* label_3;
    QSpinBox* spin_cameraTriggerInterval;
    QGroupBox* groupBox_4;
    QHBoxLayout* horizontalLayout_6;
    QLabel* label_4;
    QSpinBox* spin_cameraLatchIndex;
    QPushButton* button_cameraEngageLatch;
    QPushButton* button_cameraReleaseLatch;
    QGroupBox* groupBox_2;
    QVBoxLayout* verticalLayout_2;
    QHBoxLayout* horizontalLayout_3;
    QLabel* label;
    QLabel* label_cameraPowerZoomPosition;
    // The two icon buttons are QToolButtons, so the constructor's search for QPushButton children
    // passes them by and no command is tied to them; updateControls shows one or the other.
    QToolButton* buttonStatusIcon;
    QToolButton* buttonBusyIcon;
    QLabel* label_cameraPowerZoomStatus;
    QHBoxLayout* horizontalLayout;
    QSlider* slider_cameraPowerZoomPosition;
    QSpinBox* spin_cameraPowerZoomPosition;
    QHBoxLayout* horizontalLayout_2;
    QPushButton* button_cameraPowerZoomWide;
    QPushButton* button_cameraPowerZoomTele;
    QPushButton* button_cameraPowerZoomStop;

    void setupUi(QWidget* form)
    {
        form->setObjectName("TriggerControls");
        form->resize(286, 488);
        form->setFocusPolicy(Qt::ClickFocus);
        verticalLayout = qx::named<QVBoxLayout>(form, "verticalLayout");
        verticalLayout->setContentsMargins(6, 6, 6, 6);

        groupBox = qx::named<QGroupBox>(form, "groupBox");
        gridLayout_2 = qx::named<QGridLayout>(groupBox, "gridLayout_2");
        button_cameraSetShutterButtonOff = qx::named<QPushButton>(groupBox, "button_cameraSetShutterButtonOff");
        gridLayout_2->addWidget(button_cameraSetShutterButtonOff, 0, 0);
        button_cameraSetShutterButtonHalf = qx::named<QPushButton>(groupBox, "button_cameraSetShutterButtonHalf");
        gridLayout_2->addWidget(button_cameraSetShutterButtonHalf, 1, 0);
        button_cameraSetShutterButtonFull = qx::named<QPushButton>(groupBox, "button_cameraSetShutterButtonFull");
        gridLayout_2->addWidget(button_cameraSetShutterButtonFull, 2, 0);
        button_cameraPressShutterButton = qx::named<QPushButton>(groupBox, "button_cameraPressShutterButton");
        // The button spans the three rows beside Off, Half and Full. A push button has a fixed
        // height by default, so without the Minimum vertical policy it would not grow to fill
        // them.
        button_cameraPressShutterButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        gridLayout_2->addWidget(button_cameraPressShutterButton, 0, 1, 3, 1);
        verticalLayout->addWidget(groupBox);

        group_synchronisedTrigger = qx::named<QGroupBox>(form, "group_synchronisedTrigger");
        verticalLayout_3 = qx::named<QVBoxLayout>(group_synchronisedTrigger, "verticalLayout_3");
        // Made without a parent because the group box already has verticalLayout_3 as its layout
        // and a widget can hold only one; addLayout below takes ownership. The other inner rows
        // are built in the same way.
        gridLayout = new QGridLayout();
        gridLayout->setObjectName("gridLayout");
        button_cameraCancelTrigger = qx::named<QPushButton>(group_synchronisedTrigger, "button_cameraCancelTrigger");
        gridLayout->addWidget(button_cameraCancelTrigger, 0, 0);
        button_cameraEngageTrigger = qx::named<QPushButton>(group_synchronisedTrigger, "button_cameraEngageTrigger");
        button_cameraEngageTrigger->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        gridLayout->addWidget(button_cameraEngageTrigger, 1, 0);
        button_cameraReleaseTrigger = qx::named<QPushButton>(group_synchronisedTrigger, "button_cameraReleaseTrigger");
        button_cameraReleaseTrigger->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        gridLayout->addWidget(button_cameraReleaseTrigger, 2, 0);
        button_cameraSynchronisedTrigger = qx::named<QPushButton>(group_synchronisedTrigger, "button_cameraSynchronisedTrigger");
        button_cameraSynchronisedTrigger->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        gridLayout->addWidget(button_cameraSynchronisedTrigger, 0, 1, 3, 1);
        verticalLayout_3->addLayout(gridLayout);

        horizontalLayout_7 = new QHBoxLayout();
        horizontalLayout_7->setObjectName("horizontalLayout_7");
        label_3 = qx::named<QLabel>(group_synchronisedTrigger, "label_3");
        label_3->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        horizontalLayout_7->addWidget(label_3);
        spin_cameraTriggerInterval = qx::named<QSpinBox>(group_synchronisedTrigger, "spin_cameraTriggerInterval");
        // The unit is milliseconds, as the suffix set in retranslateUi shows, so the longest delay
        // is just under 1000 seconds.
        spin_cameraTriggerInterval->setRange(0, 999999);
        horizontalLayout_7->addWidget(spin_cameraTriggerInterval);
        verticalLayout_3->addLayout(horizontalLayout_7);

        groupBox_4 = qx::named<QGroupBox>(group_synchronisedTrigger, "groupBox_4");
        horizontalLayout_6 = qx::named<QHBoxLayout>(groupBox_4, "horizontalLayout_6");
        label_4 = qx::named<QLabel>(groupBox_4, "label_4");
        label_4->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        horizontalLayout_6->addWidget(label_4);
        spin_cameraLatchIndex = qx::named<QSpinBox>(groupBox_4, "spin_cameraLatchIndex");
        spin_cameraLatchIndex->setRange(0, 99);
        horizontalLayout_6->addWidget(spin_cameraLatchIndex);
        button_cameraEngageLatch = qx::named<QPushButton>(groupBox_4, "button_cameraEngageLatch");
        horizontalLayout_6->addWidget(button_cameraEngageLatch);
        button_cameraReleaseLatch = qx::named<QPushButton>(groupBox_4, "button_cameraReleaseLatch");
        horizontalLayout_6->addWidget(button_cameraReleaseLatch);
        verticalLayout_3->addWidget(groupBox_4);
        verticalLayout->addWidget(group_synchronisedTrigger);

        groupBox_2 = qx::named<QGroupBox>(form, "groupBox_2");
        verticalLayout_2 = qx::named<QVBoxLayout>(groupBox_2, "verticalLayout_2");
        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName("horizontalLayout_3");
        label = qx::named<QLabel>(groupBox_2, "label");
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        horizontalLayout_3->addWidget(label);
        label_cameraPowerZoomPosition = qx::named<QLabel>(groupBox_2, "label_cameraPowerZoomPosition");
        label_cameraPowerZoomPosition->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        horizontalLayout_3->addWidget(label_cameraPowerZoomPosition);
        buttonStatusIcon = qx::named<QToolButton>(groupBox_2, "buttonStatusIcon");
        horizontalLayout_3->addWidget(buttonStatusIcon);
        buttonBusyIcon = qx::named<QToolButton>(groupBox_2, "buttonBusyIcon");
        horizontalLayout_3->addWidget(buttonBusyIcon);
        label_cameraPowerZoomStatus = qx::named<QLabel>(groupBox_2, "label_cameraPowerZoomStatus");
        label_cameraPowerZoomStatus->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        horizontalLayout_3->addWidget(label_cameraPowerZoomStatus);
        verticalLayout_2->addLayout(horizontalLayout_3);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        slider_cameraPowerZoomPosition = new QSlider(Qt::Horizontal, groupBox_2);
        slider_cameraPowerZoomPosition->setObjectName("slider_cameraPowerZoomPosition");
        slider_cameraPowerZoomPosition->setRange(0, 100);
        // With tracking off, valueChanged waits until the handle is released, while sliderMoved
        // still fires during the drag. A drag from 20 to 70 thus sends the hub one position, 70,
        // and the spin box counts along on the way. With tracking on, every step of the drag would
        // become a zoom command.
        slider_cameraPowerZoomPosition->setTracking(false);
        slider_cameraPowerZoomPosition->setTickPosition(QSlider::TicksBelow);
        slider_cameraPowerZoomPosition->setTickInterval(10);
        slider_cameraPowerZoomPosition->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        horizontalLayout->addWidget(slider_cameraPowerZoomPosition);
        spin_cameraPowerZoomPosition = qx::named<QSpinBox>(groupBox_2, "spin_cameraPowerZoomPosition");
        spin_cameraPowerZoomPosition->setRange(0, 100);
        spin_cameraPowerZoomPosition->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        // Typing 75 sends only 75, once Return is pressed or the field loses focus; with keyboard
        // tracking the lens would first be sent to 7.
        spin_cameraPowerZoomPosition->setKeyboardTracking(false);
        horizontalLayout->addWidget(spin_cameraPowerZoomPosition);
        verticalLayout_2->addLayout(horizontalLayout);

        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName("horizontalLayout_2");
        button_cameraPowerZoomWide = qx::named<QPushButton>(groupBox_2, "button_cameraPowerZoomWide");
        horizontalLayout_2->addWidget(button_cameraPowerZoomWide);
        button_cameraPowerZoomTele = qx::named<QPushButton>(groupBox_2, "button_cameraPowerZoomTele");
        horizontalLayout_2->addWidget(button_cameraPowerZoomTele);
        button_cameraPowerZoomStop = qx::named<QPushButton>(groupBox_2, "button_cameraPowerZoomStop");
        horizontalLayout_2->addWidget(button_cameraPowerZoomStop);
        verticalLayout_2->addLayout(horizontalLayout_2);
        verticalLayout->addWidget(groupBox_2);
        // The expanding spacer takes the spare height of a tall panel, so the three groups stay
        // together at the top.
        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

        // Follows the visual order from top to bottom and needs all the widgets to exist, so it
        // comes after the layout is complete. A new control has to be added here by hand.
        qx::set_tab_chain({button_cameraSetShutterButtonOff, button_cameraSetShutterButtonHalf,
                            button_cameraSetShutterButtonFull, button_cameraPressShutterButton,
                            button_cameraCancelTrigger, button_cameraEngageTrigger, button_cameraReleaseTrigger,
                            button_cameraSynchronisedTrigger, spin_cameraTriggerInterval, spin_cameraLatchIndex,
                            button_cameraEngageLatch, button_cameraReleaseLatch, buttonStatusIcon, buttonBusyIcon,
                            slider_cameraPowerZoomPosition, spin_cameraPowerZoomPosition, button_cameraPowerZoomWide,
                            button_cameraPowerZoomTele, button_cameraPowerZoomStop});
        retranslateUi(form);
    }

    // Sets texts only and builds nothing, so it can run again on a finished form. Call it only
    // after setupUi, which fills the pointers it uses.
    void retranslateUi(QWidget* form)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("TriggerControls", text); };
        form->setWindowTitle(tr("Trigger Controls"));
        groupBox->setTitle(tr("Shutter Button"));
        button_cameraSetShutterButtonOff->setText(tr("Off"));
        button_cameraSetShutterButtonHalf->setText(tr("Half"));
        button_cameraSetShutterButtonFull->setText(tr("Full"));
        button_cameraPressShutterButton->setText(tr("Press"));
        group_synchronisedTrigger->setTitle(tr("Synchronised Trigger"));
        button_cameraCancelTrigger->setText(tr("Cancel"));
        button_cameraEngageTrigger->setText(tr("Engage"));
        button_cameraReleaseTrigger->setText(tr("Release"));
        button_cameraSynchronisedTrigger->setText(tr("Trigger"));
        label_3->setText(tr("Delay between trigger release:"));
        spin_cameraTriggerInterval->setSuffix(tr(" ms"));
        groupBox_4->setTitle(tr("Latch Control"));
        label_4->setText(tr("Index:"));
        button_cameraEngageLatch->setText(tr("Engage"));
        button_cameraReleaseLatch->setText(tr("Release"));
        groupBox_2->setTitle(tr("Power Zoom"));
        label->setText(tr("Position:"));
        button_cameraPowerZoomWide->setText(tr("Wide"));
        button_cameraPowerZoomTele->setText(tr("Tele"));
        button_cameraPowerZoomStop->setText(tr("Stop"));
    }

};

}  // namespace Ui

namespace qx {

// The order matters: the widgets are built, the stored interval is put in place, the signals are
// connected, and only then is the camera state read. m_actions holds what panel_actions makes of
// the argument and is tested for null before each direct use.
TriggerControls::TriggerControls(QWidget* parent, Actions* actions)
    : QWidget(parent), m_ui(new Ui::TriggerControls), m_actions(panel_actions(actions))
{
    m_ui->setupUi(this);

    // The hub and the spin box agree on the interval before any signal is connected; the latch index
    // starts at 0 in both.
    const Options* options = panel_options();
    const int interval = options ? options->triggerInterval : 0;
    m_ui->spin_cameraTriggerInterval->setValue(interval);
    // The spin box is not connected yet, so setting its value told the hub nothing and the hub
    // needs this call of its own. The slot is found by name at run time; renaming it in the hub
    // would still compile here.
    if (m_actions)
        QMetaObject::invokeMethod(m_actions, "cameraSetTriggerInterval", Q_ARG(int, interval));

    // Each command button is named after the hub slot it calls.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        // The seven characters of "button_" are cut off and "()" is added:
        // button_cameraEngageLatch calls cameraEngageLatch(). The compiler does not check these
        // strings, so a button's object name and its hub slot must be renamed together, and the
        // slot must take no arguments.
        const QString name = button->objectName();
        if (name.startsWith("button_"))
            connect_action(button, SIGNAL(clicked()), m_actions, (name.mid(7) + "()").toLatin1().constData());
    }
    // Keyboard tracking keeps its default here, so values on the way also reach the hub: typing
    // 250 over a selected value sends 2, 25 and 250.
    connect_action(m_ui->spin_cameraTriggerInterval, SIGNAL(valueChanged(int)), m_actions,
                   "cameraSetTriggerInterval(int)");
    connect_action(m_ui->spin_cameraLatchIndex, SIGNAL(valueChanged(int)), m_actions, "cameraSetLatchIndex(int)");
    // The slider and the spin box drive the same slot. Neither repeats the other's command,
    // because each is changed from code only through a setter that blocks its signals.
    connect_action(m_ui->slider_cameraPowerZoomPosition, SIGNAL(valueChanged(int)), m_actions,
                   "cameraPowerZoomPosition(int)");
    connect_action(m_ui->spin_cameraPowerZoomPosition, SIGNAL(valueChanged(int)), m_actions,
                   "cameraPowerZoomPosition(int)");
    // Keeps the number beside the slider current during a drag, before any command is sent. There
    // is no matching link from the spin box to the slider, which follows at the next
    // updateControls.
    connect(m_ui->slider_cameraPowerZoomPosition, &QSlider::sliderMoved, this, &TriggerControls::setPowerZoomSpin);

    if (m_actions)
        connect(m_actions, &Actions::cameraSelectionChanged, this, &TriggerControls::updateControls);
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::cameraInserted, this, &TriggerControls::handleCameraInserted);
        connect(app, &GUIApplication::cameraUpdated, this, &TriggerControls::handleCameraUpdated);
    }
    updateControls();
}

TriggerControls::~TriggerControls()
{
    delete m_ui;
}

// Refreshes the whole panel from the primary camera's record and can be called at any time, since
// nothing is remembered between calls. Only the shutter and zoom controls depend on that camera;
// the synchronised trigger and latch groups are not touched and stay usable whatever it supports.
void TriggerControls::updateControls()
{
    // Without a hub there is no selection to ask, so the lookup runs with a default CameraId.
    const CameraId cameraId = m_actions ? m_actions->primaryCameraId() : CameraId();
    const CameraRecord camera = SchemaContext().getCamera(cameraId);
    const bool connected = CameraStatus_is_connected(camera.status);

    const bool shutter = connected && camera.shutterbutton_is_supported;
    for (QWidget* w : {static_cast<QWidget*>(m_ui->button_cameraPressShutterButton),
                       static_cast<QWidget*>(m_ui->button_cameraSetShutterButtonOff),
                       static_cast<QWidget*>(m_ui->button_cameraSetShutterButtonHalf),
                       static_cast<QWidget*>(m_ui->button_cameraSetShutterButtonFull)})
        w->setEnabled(shutter);

    const bool zoom = connected && camera.powerzoom_is_supported;
    // The list mixes spin box, slider and buttons, and the casts give its elements the one type
    // that the loop needs.
    for (QWidget* w : {static_cast<QWidget*>(m_ui->spin_cameraPowerZoomPosition),
                       static_cast<QWidget*>(m_ui->slider_cameraPowerZoomPosition),
                       static_cast<QWidget*>(m_ui->button_cameraPowerZoomTele),
                       static_cast<QWidget*>(m_ui->button_cameraPowerZoomWide),
                       static_cast<QWidget*>(m_ui->button_cameraPowerZoomStop)})
        w->setEnabled(zoom);

    // Stays 0 when no connected camera with power zoom is primary, so the disabled controls fall
    // back to 0 instead of showing the last camera's position.
    int value = 0;
    if (zoom) {
        m_ui->label_cameraPowerZoomPosition->setText(QString::number(camera.powerzoom_position));
        // A negative target means that no move is under way. At position 30 with target 80 the
        // label shows 30, the status reads "Moving to 80" and both controls stand at 80; with
        // target -1 the status is "Ready" and they stand at 30.
        const bool moving = camera.powerzoom_target >= 0;
        m_ui->label_cameraPowerZoomStatus->setText(
            moving ? tr("Moving to %1").arg(camera.powerzoom_target) : tr("Ready"));
        m_ui->buttonStatusIcon->setVisible(!moving);
        m_ui->buttonBusyIcon->setVisible(moving);
        // A target of 0 still counts as a move, but the controls keep showing where the lens is.
        value = camera.powerzoom_target > 0 ? camera.powerzoom_target : camera.powerzoom_position;
    } else {
        m_ui->label_cameraPowerZoomPosition->clear();
        m_ui->label_cameraPowerZoomStatus->clear();
        m_ui->buttonStatusIcon->hide();
        m_ui->buttonBusyIcon->hide();
    }
    setPowerZoomSpin(value);
    setPowerZoomSlider(value);
}

// Shows a zoom position without sending it to the camera; used by updateControls and by the slider
// while it is dragged. The early return also protects typing: if 30 is shown and the user has
// typed the 7 of 75, an update that brings 30 again leaves the text alone, where setValue would
// rewrite it.
void TriggerControls::setPowerZoomSpin(int value)
{
    if (m_ui->spin_cameraPowerZoomPosition->value() == value)
        return;
    const QSignalBlocker blocker(m_ui->spin_cameraPowerZoomPosition);
    m_ui->spin_cameraPowerZoomPosition->setValue(value);
}

void TriggerControls::setPowerZoomSlider(int value)
{
    if (m_ui->slider_cameraPowerZoomPosition->value() == value)
        return;
    // During a drag value() is still the last released position, so an update that repeats it
    // returns above and leaves the handle under the mouse; setValue would pull the handle back.
    // Without the blocker a reported position would go out again as a command.
    const QSignalBlocker blocker(m_ui->slider_cameraPowerZoomPosition);
    m_ui->slider_cameraPowerZoomPosition->setValue(value);
}

// Refreshes for any inserted camera without looking at its id, unlike handleCameraUpdated.
void TriggerControls::handleCameraInserted(CameraId)
{
    updateControls();
}

void TriggerControls::handleCameraUpdated(CameraId cameraId)
{
    // Updates of other cameras cannot change what the panel shows, so they are dropped before the
    // record is read. Without a hub all updates are ignored.
    if (m_actions && cameraId == m_actions->primaryCameraId())
        updateControls();
}

}  // namespace qx
