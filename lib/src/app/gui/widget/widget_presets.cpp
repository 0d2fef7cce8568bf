/*
 * Lets the user pick a stored camera preset, see its settings and apply, add or delete it. The
 * combo box and the value labels read one sorted proxy model, so a combo index doubles as a proxy
 * row. A pick, an inserted row and a changed row all end in updateCameraPreset, which makes the
 * row current and refills buttons and labels. Applying and deleting go to the preset store reached
 * through AppContext, while adding is left to a dialog.
 */
#include "app/gui/widget/widget_presets.h"

#include "app/appcontext.h"
#include "app/gui/dialog/dialog_addpreset.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_camerapresets.h"
#include "app/gui/qthelpers.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpacerItem>

namespace qx {

namespace {

QString presets_tr(const char* text)
{
    return QCoreApplication::translate("PresetControls", text);
}

}  // namespace

// Builds the form first, since the labels are parented to groupSettings, then the models, and
// connects the signals last. Filling the combo box therefore calls no slot here, and the closing
// updateCameraPreset call does the first fill.
PresetControls::PresetControls(QWidget* parent) : QWidget(parent)
{
    setupUi();
    button_Remove->setEnabled(false);
    button_Apply->setEnabled(false);

    m_labelGrid = new QGridLayout();
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        // The captions stay untranslated: they name the camera's own settings.
        m_captions[i] = new QLabel(QString::fromUtf8(k_preset_setting_titles[i]) + QLatin1Char(':'), groupSettings);
        m_captions[i]->setAlignment(Qt::AlignRight);
        m_values[i] = new QLabel(groupSettings);
        m_values[i]->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        m_labelGrid->addWidget(m_captions[i], int(i), 0);
        m_labelGrid->addWidget(m_values[i], int(i), 1);
    }
    groupSettings->setLayout(m_labelGrid);

    m_presetsModel = new CameraPresetsModel(this);
    m_presetsProxy = new QSortFilterProxyModel(this);
    m_presetsProxy->setSourceModel(m_presetsModel);
    // Rows stay in name order as the source changes, so the row numbers in the proxy's signals are
    // sorted positions the combo box can use directly.
    m_presetsProxy->setDynamicSortFilter(true);
    m_presetsProxy->setSortCaseSensitivity(Qt::CaseSensitive);
    m_presetsProxy->sort(0, Qt::AscendingOrder);
    comboCameraPreset->setModel(m_presetsProxy);
    comboCameraPreset->setModelColumn(0);

    connect(button_Add, &QPushButton::clicked, this, &PresetControls::showAddPresetDialog);
    connect(button_Apply, &QPushButton::clicked, this, &PresetControls::applyCameraPreset);
    connect(button_Remove, &QPushButton::clicked, this, &PresetControls::deleteCameraPreset);
    // activated comes from a choice by the user, even of the entry already current, and applies
    // the preset; currentIndexChanged also follows changes made in code and must refresh the
    // display without touching the cameras.
    connect(comboCameraPreset, &QComboBox::activated, this, &PresetControls::activateCameraPreset);
    connect(comboCameraPreset, &QComboBox::currentIndexChanged, this, &PresetControls::updateCameraPreset);
    connect(m_presetsProxy, &QAbstractItemModel::rowsInserted, this, &PresetControls::updateCameraPresetRow);
    connect(m_presetsProxy, &QAbstractItemModel::dataChanged, this, &PresetControls::updateCameraPresetData);

    updateCameraPreset(comboCameraPreset->currentIndex());
}

PresetControls::~PresetControls() = default;

void PresetControls::setupUi()
{
    setObjectName(QStringLiteral("PresetControls"));
    resize(251, 164);
    setFocusPolicy(Qt::ClickFocus);
    QGridLayout* gridLayout = new QGridLayout(this);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(6, 6, 6, 6);
    QGridLayout* gridLayout_3 = new QGridLayout();
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));

    comboCameraPreset = new QComboBox(this);
    comboCameraPreset->setObjectName(QStringLiteral("comboCameraPreset"));
    QSizePolicy policy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    comboCameraPreset->setSizePolicy(policy);
    gridLayout_3->addWidget(comboCameraPreset, 0, 0, 1, 3);

    button_Add = new QPushButton(this);
    button_Add->setObjectName(QStringLiteral("button_Add"));
    gridLayout_3->addWidget(button_Add, 1, 0);
    button_Remove = new QPushButton(this);
    button_Remove->setObjectName(QStringLiteral("button_Remove"));
    gridLayout_3->addWidget(button_Remove, 1, 1);
    button_Apply = new QPushButton(this);
    button_Apply->setObjectName(QStringLiteral("button_Apply"));
    button_Apply->setDefault(true);
    gridLayout_3->addWidget(button_Apply, 1, 2);
    gridLayout->addLayout(gridLayout_3, 0, 0);

    groupSettings = new QGroupBox(this);
    groupSettings->setObjectName(QStringLiteral("groupSettings"));
    gridLayout->addWidget(groupSettings, 4, 0);
    gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0);

    setTabOrder(comboCameraPreset, button_Add);
    setTabOrder(button_Add, button_Remove);
    setTabOrder(button_Remove, button_Apply);
    retranslateUi();
}

void PresetControls::retranslateUi()
{
    setWindowTitle(presets_tr("Presets"));
    button_Add->setText(presets_tr("Add"));
    button_Remove->setText(presets_tr("Remove"));
    button_Apply->setText(presets_tr("Apply"));
    groupSettings->setTitle(presets_tr("Camera Settings"));
}

// Follows the number of presets, not the selection: one row is enough to enable both buttons.
void PresetControls::updateButtons()
{
    const bool any = m_presetsProxy->rowCount() > 0;
    button_Remove->setEnabled(any);
    button_Apply->setEnabled(any);
}

void PresetControls::showAddPresetDialog()
{
    if (!m_addPresetDialog)
        m_addPresetDialog = new AddPresetDialog(this);
    m_addPresetDialog->run();
}

void PresetControls::applyCameraPreset()
{
    // The id travels in the entry's UserRole data. An empty combo box gives an invalid variant,
    // which converts to a default id; an id below 1 ends the call without applying anything.
    const CameraPresetId id = comboCameraPreset->currentData(Qt::UserRole).value<CameraPresetId>();
    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    if (!app || id.id < 1)
        return;
    AppContext().presets().apply(id.id, *app->actions());
}

// Asks for a name in a list of its own, so the preset deleted may differ from the current one. The
// store removes by name, not by id.
void PresetControls::deleteCameraPreset()
{
    const QString current = comboCameraPreset->currentText();
    if (current.isEmpty()) {
        updateButtons();
        return;
    }
    QStringList names;
    // Names are gathered in combo box order, which lets currentIndex preselect the matching line
    // in the dialog.
    for (int i = 0; i < comboCameraPreset->count(); i++)
        names.append(comboCameraPreset->itemText(i));
    bool ok = false;
    const QString chosen =
        QInputDialog::getItem(this, presets_tr("Delete Camera Preset"), presets_tr("Select camera preset to delete:"),
                              names, comboCameraPreset->currentIndex(), false, &ok);
    if (!ok || chosen.isEmpty())
        return;
    String name;
    string_from_qstring(name, chosen);
    AppContext().presets().remove(&name);
    updateButtons();
}

void PresetControls::activateCameraPreset(int index)
{
    // Must come first: applyCameraPreset takes the id from the current entry, not from index.
    updateCameraPreset(index);
    applyCameraPreset();
}

void PresetControls::updateCameraPreset(int index)
{
    // The nested call finds index already current and goes no deeper; this one then carries on and
    // writes the same values again.
    if (index != comboCameraPreset->currentIndex())
        comboCameraPreset->setCurrentIndex(index);  // reports the change, which comes back here
    updateButtons();
    if (comboCameraPreset->currentText().isEmpty()) {
        for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
            m_captions[i]->setEnabled(false);
            m_values[i]->setText(QString());
        }
        return;
    }
    // Column 0 holds the name, so setting i is read from column i + 1: the first setting from
    // column 1. Empty text for a setting greys its caption.
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        const QString text = m_presetsProxy->index(index, int(i) + 1).data(Qt::DisplayRole).toString();
        m_captions[i]->setEnabled(!text.isEmpty());
        m_values[i]->setText(text);
    }
}

// Of several rows inserted together the first becomes current. Going through updateCameraPreset
// shows the preset without applying it.
void PresetControls::updateCameraPresetRow(const QModelIndex&, int first, int)
{
    updateCameraPreset(first);
}

void PresetControls::updateCameraPresetData(const QModelIndex& topLeft, const QModelIndex&, const QList<int>&)
{
    updateCameraPreset(topLeft.row());
}

}  // namespace qx
