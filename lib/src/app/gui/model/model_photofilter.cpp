/*
 * Decides which rows of the shared photo model a list shows. Each setter hands its member and the
 * new value to refilter, and filterAcceptsRow reads those members for one source row at a time,
 * hiding it at the first test that fails. The tests read the model's columns by number, except the
 * group, which is looked up in the catalogue.
 */
#include "app/gui/model/model_photofilter.h"

#include "app/gui/gui_application.h"
#include "app/gui/model/model_photogrid.h"
#include "app/gui/qthelpers.h"
#include "qx/db/schemacontext.h"

namespace qx {

namespace {

// The photo model's column numbers that the tests read.
enum Column {
    // These numbers repeat the column order of PhotoGridModel's query. A column inserted there
    // shifts the later ones, and the tests would then read the wrong values without a compile
    // error.
    k_location = 0,
    k_camera = 3,
    k_batch = 5,
    k_sessionNum = 6,
    k_sessionName = 7,
    k_format = 9,
    k_backup = 18,
    k_rating = 19,
    k_hidden = 20,
    k_isImage = 21,
    k_isSaved = 22,
};

}  // namespace

FilteredPhotoModel::FilteredPhotoModel(QObject* parent) : FilterModel(parent)
{
    // Registering the sets under the names used in the slot signatures lets queued connections and
    // calls by name carry them.
    qRegisterMetaType<QSet<int>>("QSet<int>");
    qRegisterMetaType<QSet<QString>>("QSet<QString>");
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        setSourceModel(app->photoGridModel());
}

FilteredPhotoModel::~FilteredPhotoModel() = default;

// Giving a setter its member's default value turns that test off again.
void FilteredPhotoModel::showHidden(bool show) { refilter(m_showHidden, show); }
void FilteredPhotoModel::showOnCard(bool show) { refilter(m_showOnCard, show); }
void FilteredPhotoModel::showVideos(bool show) { refilter(m_showVideos, show); }
void FilteredPhotoModel::showNotBackedUp(bool show) { refilter(m_showNotBackedUp, show); }
void FilteredPhotoModel::setFilterCamera(const QString& cameraName) { refilter(m_camera, cameraName); }
void FilteredPhotoModel::setFilterGroup(const QString& group) { refilter(m_group, group); }
void FilteredPhotoModel::setFilterImageTypes(const QSet<QString>& formats) { refilter(m_imageTypes, formats); }
void FilteredPhotoModel::setFilterSessionName(const QString& sessionName) { refilter(m_sessionName, sessionName); }
void FilteredPhotoModel::setFilterRatings(const QSet<int>& ratings) { refilter(m_ratings, ratings); }
void FilteredPhotoModel::setFilterLocations(const QSet<QString>& locations) { refilter(m_locations, locations); }
void FilteredPhotoModel::setFilterBatchNum(int batchNum) { refilter(m_batchNum, batchNum); }
void FilteredPhotoModel::setFilterSessionNum(int sessionNum) { refilter(m_sessionNum, sessionNum); }

// The tests run from the cheapest; the group test, a catalogue query, runs only for rows that the
// six before it let through.
bool FilteredPhotoModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto value = [&](int column, int role = Qt::DisplayRole) {
        return sourceValue(sourceRow, column, sourceParent, role);
    };
    const auto text = [&](int column) { return sourceText(sourceRow, column, sourceParent); };
    if (!m_locations.isEmpty() && !m_locations.contains(text(k_location)))
        return false;
    if (!m_showHidden && value(k_hidden).toBool())
        return false;
    if (!m_showOnCard && !value(k_isSaved).toBool())
        return false;
    if (!m_showVideos && !value(k_isImage).toBool())
        return false;
    if (!m_showNotBackedUp) {
        // The model shows the catalogue's backup text untranslated, so these words are compared as
        // stored. Other texts pass, an empty one included.
        const QString backup = text(k_backup);
        if (backup == QLatin1String("None") || backup == QLatin1String("Unknown"))
            return false;
    }
    if (!m_camera.isEmpty() && text(k_camera) != m_camera)
        return false;
    if (!m_group.isEmpty()) {
        // The group is no column of the model, so the row's photo id leads to its camera's
        // metadata. An empty group name fails here, since m_group is not empty.
        const PhotoId photoId = photoIdFromIndex(sourceModel()->index(sourceRow, 0, sourceParent));
        const CameraMetadataRecord metadata = SchemaContext(true).findCameraMetadataByPhotoId(photoId);
        if (qstring_from_string(metadata.group_name) != m_group)
            return false;
    }
    if (!m_imageTypes.isEmpty() && !m_imageTypes.contains(text(k_format)))
        return false;
    // The edit role gives the number itself, while the display role turns a rating of 0 into empty
    // text. A set of 0 and 5 keeps photos with either rating.
    if (!m_ratings.isEmpty() && !m_ratings.contains(value(k_rating, Qt::EditRole).toInt()))
        return false;
    // Zero is a real batch number to filter by; only a negative setting skips the test.
    if (m_batchNum >= 0 && value(k_batch).toInt() != m_batchNum)
        return false;
    if (!m_sessionName.isEmpty() && text(k_sessionName) != m_sessionName)
        return false;
    if (m_sessionNum >= 0 && value(k_sessionNum).toInt() != m_sessionNum)
        return false;
    return true;
}

}  // namespace qx
