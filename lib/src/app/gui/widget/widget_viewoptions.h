// What the small option panels of the image views share: the menu that drops a panel down from its
// host's tool button, the keeper that brings that menu back after a modal dialog closed it, and the
// controls the panels have in common (percent sliders with their value labels, grid-size boxes, the
// live-view overlay form of the Dashboard and Preview windows). GUI thread only.
#pragma once

#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QString>

class QCheckBox;
class QGroupBox;
class QLabel;
class QSlider;
class QSpinBox;
class QToolButton;
class QWidget;

namespace qx {

// Brackets a modal dialog opened from an option panel. A dialog closes the menu the panel sits in;
// built before the dialog, the keeper remembers that menu and its place, and reopen() pops it up
// there again once the dialog has returned, accepted or not. Lives on the stack of one slot call.
class MenuKeeper {
public:
    explicit MenuKeeper(QWidget* panel);
    // Pops the remembered menu up at its old place, when it still exists and is hidden.
    void reopen();

private:
    QPointer<QMenu> m_menu;
    QPoint m_position;
};

// Offers a panel from a host's tool button: a container (parent: the host) holding only the panel, a
// widget action and a menu (both parented to the host), set on the button as an instant pop-up. The
// host owns the panel and passes it without a parent; the container takes it over. Returns the menu.
QMenu* attach_option_panel(QToolButton* button, QWidget* host, QWidget* panel);

// A value label of a percent slider: aligned right, vertically centred, its size fixed to that of the
// text "000 %" so that the label keeps its width as the values change.
QLabel* make_percent_label(QWidget* parent, const char* name);
// Shows a stored percentage ("105 %").
void set_percent_label(QLabel* label, int percent);
// A horizontal slider with a single step of 1.
QSlider* make_option_slider(QWidget* parent, const char* name, int minimum, int maximum);
// A grid-size box; typed values outside the range become the nearest limit when editing ends.
QSpinBox* make_grid_spin(QWidget* parent, const char* name, int minimum, int maximum);
// The group "Orientation" with the two rotation switches, its texts in the panel's translation context.
QGroupBox* make_orientation_group(QWidget* form, const char* context, QCheckBox*& photo, QCheckBox*& camera);
// The brightness sliders move in tens of percent.
constexpr int k_brightnessStep = 10;

}  // namespace qx

namespace Ui {

// The live-view overlay form of the Dashboard and Preview windows; its texts are translated in the
// context of the panel that shows it.
class LiveviewOverlayOptions {
public:
    QCheckBox* check_showLiveview;
    QSlider* slider_overlayTransparency;
    QLabel* label_overlayTransparency;
    QSlider* slider_brightnessBoost;
    QLabel* label_brightnessBoost;
    QSpinBox* spin_photoReviewTime;

    void setupUi(QWidget* form, const char* context);

    // The controls from a block that carries the four overlay options, then the value labels.
    template <class Block>
    void load(const Block& block);
    // The controls into the block, then the value labels.
    template <class Block>
    void store(Block& block);

private:
    void showPercents(int transparency, int brightness);
};

}  // namespace Ui

#include <QCheckBox>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

template <class Block>
void Ui::LiveviewOverlayOptions::load(const Block& block)
{
    const QSignalBlocker b1(check_showLiveview), b2(slider_overlayTransparency), b3(slider_brightnessBoost),
        b4(spin_photoReviewTime);
    check_showLiveview->setChecked(block.showLiveview);
    slider_overlayTransparency->setValue(block.liveviewTransparency);
    slider_brightnessBoost->setValue(block.liveviewBrightness / qx::k_brightnessStep);
    spin_photoReviewTime->setValue(block.photoReviewTime);
    showPercents(block.liveviewTransparency, block.liveviewBrightness);
}

template <class Block>
void Ui::LiveviewOverlayOptions::store(Block& block)
{
    block.showLiveview = check_showLiveview->isChecked();
    block.liveviewTransparency = slider_overlayTransparency->value();
    block.liveviewBrightness = slider_brightnessBoost->value() * qx::k_brightnessStep;
    block.photoReviewTime = spin_photoReviewTime->value();
    showPercents(block.liveviewTransparency, block.liveviewBrightness);
}
