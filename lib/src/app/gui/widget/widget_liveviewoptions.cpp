/*
 * Builds the option form for one live view window and keeps it in step with that window's
 * Options::Liveview entry. handleOptionsChanged loads the entry into the controls with their
 * signals blocked, and updateOptions writes every control back whenever one of them changes; both
 * finish by emitting optionsUpdated. The check boxes are driven by one table that pairs each box
 * with a bool in the entry, so building, loading and storing run over the same rows. The chosen
 * camera is stored as a uuid, and an empty uuid means the window follows the primary camera.
 */
#include "app/gui/widget/widget_liveviewoptions.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"

#include "qx/core/filesys.h"
#include "qx/core/path.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>
#include <vector>

namespace {

// The display switches in form order: group, label, object name and the option each one holds.
struct LiveviewSwitch {
    const char* group;
    // Source text only: the NOOP macro marks it for translation, and setupUi looks up the
    // translation when it builds the box.
    const char* label;
    const char* name;
    // A pointer to member, so element->*option reads or writes this switch in whichever window's
    // entry is at hand.
    bool qx::Options::Liveview::*option;
};
// Row i here belongs to checks[i] in the form, and rows of one group appear in table order. A new
// switch needs just a new row, as the array size and the loops follow the table.
const LiveviewSwitch k_switches[] = {
    {"UI", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Focus Live View with mouse wheel"), "check_mouseWheelFocus",
     &qx::Options::Liveview::mouseWheelFocus},
    {"UI", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Show Live View indicator"), "check_showIndicator",
     &qx::Options::Liveview::showIndicator},
    {"UI", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Show Live View statistics"), "check_showStatistics",
     &qx::Options::Liveview::showStatistics},
    {"Orientation", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Apply rotation from Photo EXIF"),
     "check_applyPhotoRotation", &qx::Options::Liveview::applyPhotoRotation},
    {"Orientation", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Apply rotation from Camera Metadata"),
     "check_applyCameraRotation", &qx::Options::Liveview::applyCameraRotation},
    {"Orientation", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Mirror Image"), "check_applyMirror",
     &qx::Options::Liveview::applyMirror},
    {"Image Overlay", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Show Overlay"), "check_showOverlay",
     &qx::Options::Liveview::showOverlay},
    {"Grid Overlay", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Show Grid"), "check_showGrid",
     &qx::Options::Liveview::showGrid},
};
constexpr size_t k_numSwitches = std::size(k_switches);

}  // namespace

namespace Ui {

// Holds plain pointers and has no destructor: the widgets belong to the form's widget tree, so
// deleting this object frees none of them.
class LiveviewOptionsWidget {
public:
    QCheckBox* check_useActiveCamera;
    QComboBox* combo_cameraList;
    QCheckBox* checks[k_numSwitches];
    QSlider* slider_brightnessBoost;
    QLabel* label_brightnessBoost;
    QPushButton* button_selectOverlayImage;
    QSlider* slider_overlayTransparency;
    QLabel* label_overlayTransparency;
    QSpinBox* spin_gridRows;
    QSpinBox* spin_gridColumns;

    void setupUi(QWidget* form)
    {
        // The holder is no QObject and has no tr() of its own. The context must match the one in
        // the QT_TRANSLATE_NOOP marks, or the lookup falls back to the untranslated text.
        auto tr = [](const char* text) { return QCoreApplication::translate("LiveviewOptionsWidget", text); };
        form->setObjectName("LiveviewOptionsWidget");
        QVBoxLayout* layout = new QVBoxLayout(form);
        // Each call appends a box to the form's layout, so the order of the calls is the order
        // from top to bottom.
        auto group = [&](const char* name, const char* title) {
            QGroupBox* box = qx::named<QGroupBox>(form, name);
            box->setTitle(tr(title));
            layout->addWidget(box);
            return box;
        };

        QGroupBox* source = group("group_source", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Show Live View From"));
        QVBoxLayout* rows = new QVBoxLayout(source);
        check_useActiveCamera = qx::named<QCheckBox>(source, "check_useActiveCamera");
        check_useActiveCamera->setText(tr("Active Camera"));
        combo_cameraList = qx::named<QComboBox>(source, "combo_cameraList");
        // Stays disabled until a load or store finds that the window does not follow the active
        // camera.
        combo_cameraList->setEnabled(false);
        rows->addWidget(check_useActiveCamera);
        rows->addWidget(combo_cameraList);

        QGroupBox* ui = group("group_ui", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "UI"));
        QGroupBox* orientation = group("group_orientation", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Orientation"));
        QGroupBox* brightness =
            group("group_brightnessBoost", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Brightness Boost"));
        QGroupBox* overlay = group("group_imageOverlay", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Image Overlay"));
        QGroupBox* grid = group("group_gridOverlay", QT_TRANSLATE_NOOP("LiveviewOptionsWidget", "Grid Overlay"));
        QVBoxLayout* uiRows = new QVBoxLayout(ui);
        QVBoxLayout* orientationRows = new QVBoxLayout(orientation);
        QVBoxLayout* overlayRows = new QVBoxLayout(overlay);
        QVBoxLayout* gridRows = new QVBoxLayout(grid);
        for (size_t i = 0; i < k_numSwitches; i++) {
            const LiveviewSwitch& s = k_switches[i];
            // Only the first letter of the group is looked at: "Image Overlay" goes to overlayRows
            // by its 'I', and "Grid Overlay" matches none of the three and falls through to
            // gridRows. A further group needs its own initial and its own branch.
            QVBoxLayout* into = s.group[0] == 'U' ? uiRows
                                : s.group[0] == 'O' ? orientationRows
                                : s.group[0] == 'I' ? overlayRows
                                                    : gridRows;
            checks[i] = qx::named<QCheckBox>(into->parentWidget(), s.name);
            checks[i]->setText(tr(s.label));
            into->addWidget(checks[i]);
        }

        QHBoxLayout* row = new QHBoxLayout(brightness);
        // 1 and 40 count brightness steps, not percent: the value is multiplied by
        // k_brightnessStep when stored and divided by it when loaded.
        slider_brightnessBoost = qx::make_option_slider(brightness, "slider_brightnessBoost", 1, 40);
        label_brightnessBoost = qx::make_percent_label(brightness, "label_brightnessBoost");
        row->addWidget(slider_brightnessBoost);
        row->addWidget(label_brightnessBoost);

        // The loop above has already placed Show Overlay in this group, so the button and slider
        // land beneath it; the grid's spin boxes follow Show Grid in the same way.
        button_selectOverlayImage = qx::named<QPushButton>(overlay, "button_selectOverlayImage");
        button_selectOverlayImage->setText(tr("Select Image"));
        overlayRows->addWidget(button_selectOverlayImage);
        row = new QHBoxLayout;
        slider_overlayTransparency = qx::make_option_slider(overlay, "slider_overlayTransparency", 0, 100);
        label_overlayTransparency = qx::make_percent_label(overlay, "label_overlayTransparency");
        row->addWidget(slider_overlayTransparency);
        row->addWidget(label_overlayTransparency);
        overlayRows->addLayout(row);

        row = new QHBoxLayout;
        spin_gridRows = qx::make_grid_spin(grid, "spin_gridRows", 2, 1000);
        QLabel* times = qx::named<QLabel>(grid, "label_gridTimes");
        times->setText(tr("x"));
        spin_gridColumns = qx::make_grid_spin(grid, "spin_gridColumns", 2, 1000);
        row->addWidget(spin_gridRows);
        row->addWidget(times);
        row->addWidget(spin_gridColumns);
        gridRows->addLayout(row);
    }

    // Takes the stored values rather than the slider positions, so the brightness label shows the
    // multiplied figure. Loading and storing both call it, since no signal is connected to the
    // labels.
    void showPercents(const qx::Options::Liveview& element)
    {
        qx::set_percent_label(label_brightnessBoost, element.brightnessBoost);
        qx::set_percent_label(label_overlayTransparency, element.overlayTransparency);
    }
};

}  // namespace Ui

namespace qx {

LiveviewOptionsWidget::LiveviewOptionsWidget(int32_t windowNumber, QWidget* parent)
    : QWidget(parent), m_ui(new Ui::LiveviewOptionsWidget), m_windowNumber(windowNumber)
{
    m_ui->setupUi(this);
    // Fixes each label at the size it needs for its text after setupUi, so that changing digits do
    // not resize the slider beside it.
    for (QLabel* label : {m_ui->label_brightnessBoost, m_ui->label_overlayTransparency})
        label->setFixedSize(label->sizeHint());

    // Every camera of the grid, by name; the window may show one that is absent or disconnected.
    m_cameraModel.filterGroup(false);
    m_cameraModel.setDynamicSortFilter(true);
    m_cameraModel.setSortCaseSensitivity(Qt::CaseSensitive);
    // Column 1 is the sort key and also the column the combo shows and row_camera reads.
    m_cameraModel.sort(1, Qt::AscendingOrder);
    m_ui->combo_cameraList->setModel(&m_cameraModel);
    m_ui->combo_cameraList->setModelColumn(1);

    // Without an application the form is still built, but it hears of no outside changes. A new
    // camera selection goes to updateOptions, which moves the combo along while the window follows
    // the active camera and emits optionsUpdated either way.
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::optionsChanged, this, &LiveviewOptionsWidget::handleOptionsChanged);
        connect(app->actions(), &Actions::cameraSelectionChanged, this, &LiveviewOptionsWidget::updateOptions);
    }
    // The controls are connected only after the combo has its model, because setModel can change
    // the current row. Handled that early, the change would make updateOptions write the still
    // unloaded form over the stored options.
    connect(m_ui->combo_cameraList, &QComboBox::currentIndexChanged, this, &LiveviewOptionsWidget::updateOptions);
    connect(m_ui->check_useActiveCamera, &QCheckBox::toggled, this, &LiveviewOptionsWidget::updateOptions);
    for (QCheckBox* check : m_ui->checks)
        connect(check, &QCheckBox::toggled, this, &LiveviewOptionsWidget::updateOptions);
    for (QSlider* slider : {m_ui->slider_brightnessBoost, m_ui->slider_overlayTransparency})
        connect(slider, &QSlider::valueChanged, this, &LiveviewOptionsWidget::updateOptions);
    for (QSpinBox* spin : {m_ui->spin_gridRows, m_ui->spin_gridColumns})
        connect(spin, &QSpinBox::valueChanged, this, &LiveviewOptionsWidget::updateOptions);
    connect(m_ui->button_selectOverlayImage, &QPushButton::clicked, this, &LiveviewOptionsWidget::selectOverlayImage);
    handleOptionsChanged();
}

LiveviewOptionsWidget::~LiveviewOptionsWidget()
{
    // The combo goes before the model member it shows (setModel(nullptr) is refused with a warning at
    // every exit, and would leave the combo on a destroyed model).
    delete m_ui->combo_cameraList;
    m_ui->combo_cameraList = nullptr;
    // Frees the pointer holder alone; the remaining widgets go later, when the QWidget base
    // deletes its children.
    delete m_ui;
}

// Points into the panel options themselves, so a write through it takes effect in place. It is
// null when there are no panel options, and callers must check for that; the window number must be
// a valid index into liveview.
Options::Liveview* LiveviewOptionsWidget::options() const
{
    Options* options = panel_options();
    return options ? &options->liveview[m_windowNumber] : nullptr;
}

namespace {

CameraId primary_camera()
{
    GUIApplication* app = panel_application();
    return app ? app->actions()->primaryCameraId() : CameraId();
}

// Goes through the combo's own model, so the row is a position in the sorted list and not in the
// underlying camera grid.
CameraId row_camera(const QComboBox* combo, int row)
{
    return cameraIdFromIndex(combo->model()->index(row, combo->modelColumn()));
}

}  // namespace

// Answers from the controls, not from the stored uuid. While following, it asks for the primary
// camera directly, so the result does not depend on that camera having a row in the combo. With no
// row selected it returns a default CameraId.
CameraId LiveviewOptionsWidget::cameraId() const
{
    if (m_ui->check_useActiveCamera->isChecked())
        return primary_camera();
    const int row = m_ui->combo_cameraList->currentIndex();
    return row < 0 ? CameraId() : row_camera(m_ui->combo_cameraList, row);
}

// Leaves the current row alone when the camera is invalid or not listed. Callers block the combo's
// signals first, as setCurrentIndex would otherwise run updateOptions.
void LiveviewOptionsWidget::selectCameraRow(CameraId camera)
{
    QComboBox* combo = m_ui->combo_cameraList;
    if (!camera.isValid())
        return;
    for (int row = 0; row < combo->count(); row++)
        if (row_camera(combo, row) == camera) {
            combo->setCurrentIndex(row);
            return;
        }
}

void LiveviewOptionsWidget::handleOptionsChanged()
{
    Options::Liveview* element = options();
    if (!element)
        return;
    {
        // updateOptions stores all controls at once, so a signal from the first one set here would
        // write the old values of the others over the entry being loaded.
        const QSignalBlocker b1(m_ui->check_useActiveCamera), b2(m_ui->combo_cameraList),
            b3(m_ui->slider_brightnessBoost), b4(m_ui->slider_overlayTransparency), b5(m_ui->spin_gridRows),
            b6(m_ui->spin_gridColumns);
        std::vector<std::unique_ptr<QSignalBlocker>> checks;
        for (size_t i = 0; i < k_numSwitches; i++) {
            checks.push_back(std::make_unique<QSignalBlocker>(m_ui->checks[i]));
            m_ui->checks[i]->setChecked(element->*k_switches[i].option);
        }
        // Drops any remainder: if the step were 10, a stored 125 would put the slider at 12 while
        // the label still got 125, and the next updateOptions would store 120.
        m_ui->slider_brightnessBoost->setValue(element->brightnessBoost / k_brightnessStep);
        m_ui->slider_overlayTransparency->setValue(element->overlayTransparency);
        m_ui->showPercents(*element);
        const bool follow = string_is_empty(&element->camera);
        m_ui->check_useActiveCamera->setChecked(follow);
        m_ui->combo_cameraList->setEnabled(!follow);
        m_ui->spin_gridRows->setValue(element->gridRows);
        m_ui->spin_gridColumns->setValue(element->gridColumns);

        // The disabled combo still shows which camera is being followed.
        if (follow) {
            selectCameraRow(primary_camera());
        } else {
            SchemaContext context;
            QComboBox* combo = m_ui->combo_cameraList;
            // Rows carry camera ids while the option holds a uuid, so each row's record is fetched
            // until one matches. Without a match the combo keeps its row, and the stored uuid is
            // not touched here.
            for (int row = 0; row < combo->count(); row++) {
                const CameraId camera = row_camera(combo, row);
                if (!camera.isValid())
                    continue;
                const CameraRecord record = context.getCamera(camera);
                if (string_eq(&record.uuid, &element->camera)) {
                    combo->setCurrentIndex(row);
                    break;
                }
            }
        }
    }
    // Sent after the inner block has closed, so the controls' signals work again by the time
    // listeners run.
    emit optionsUpdated();
}

// Shared by all the controls and by the camera selection signal, so it does not know what changed
// and rewrites the whole entry from the form.
void LiveviewOptionsWidget::updateOptions()
{
    Options::Liveview* element = options();
    if (!element)
        return;
    // Only these two are blocked because the other controls are merely read here, whereas
    // selectCameraRow may move the combo and so re-enter this slot.
    const QSignalBlocker b1(m_ui->check_useActiveCamera), b2(m_ui->combo_cameraList);
    for (size_t i = 0; i < k_numSwitches; i++)
        element->*k_switches[i].option = m_ui->checks[i]->isChecked();
    element->brightnessBoost = m_ui->slider_brightnessBoost->value() * k_brightnessStep;
    element->overlayTransparency = m_ui->slider_overlayTransparency->value();
    element->gridRows = m_ui->spin_gridRows->value();
    element->gridColumns = m_ui->spin_gridColumns->value();
    m_ui->showPercents(*element);

    const bool follow = m_ui->check_useActiveCamera->isChecked();
    m_ui->combo_cameraList->setEnabled(!follow);
    if (follow) {
        // The empty uuid is what handleOptionsChanged reads back as following. The combo is moved
        // to the primary camera as well, so if the user then clears the box, that row's camera is
        // the one stored.
        string_clear(&element->camera);
        selectCameraRow(primary_camera());
    } else {
        const int row = m_ui->combo_cameraList->currentIndex();
        const CameraId camera = row < 0 ? CameraId() : row_camera(m_ui->combo_cameraList, row);
        // A row without a valid camera never replaces the stored one.
        if (camera.isValid())
            element->camera = SchemaContext().getCamera(camera).uuid;
    }
    // Only this window draws these options; the other panels need not re-read them.
    emit optionsUpdated();
}

void LiveviewOptionsWidget::selectOverlayImage()
{
    Options* all = panel_options();
    Options::Liveview* element = options();
    if (!all || !element)
        return;
    // The file dialog may move the process's current folder; it is put back whatever the outcome.
    const Path current(KNOWNFOLDER_Current);
    // The dialog opens on the present overlay image if that file still exists, otherwise in the
    // photo folder.
    const QString start = string_not_empty(&element->overlayImage) && filesys_exists(element->overlayImage)
                              ? qstring_from_string(element->overlayImage)
                              : qstring_from_path(all->photoPath);
    MenuKeeper keeper(this);
    GUIApplication* app = panel_application();
    // "*" rather than "*.*": the latter hides files without a dot in their name here.
    const QString chosen =
        QFileDialog::getOpenFileName(app ? static_cast<QWidget*>(app->window()) : nullptr,
                                     tr("Select Overlay Image"), start, tr("All Files (*)"));
    keeper.reopen();
    // A cancelled dialog gives an empty string, which keeps the stored image and sends no signal.
    if (!chosen.isEmpty()) {
        string_from_qstring(element->overlayImage, chosen);
        emit optionsUpdated();
    }
    // Reached whether or not a file was chosen; a return added between saving the folder and this
    // line would skip the restore.
    filesys_chdir(dirpath_cstr(current));
}

}  // namespace qx
