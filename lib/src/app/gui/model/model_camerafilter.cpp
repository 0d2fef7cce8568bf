#include "app/gui/model/model_camerafilter.h"

#include "app/gui/gui_application.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/qthelpers.h"
#include "qx/core/enums.h"

namespace qx {

namespace {

constexpr int k_statusColumn = 0;
constexpr int k_groupColumn = 2;
constexpr int k_nodeColumn = 3;

struct MetaTypes {
    MetaTypes() { qRegisterMetaType<QSet<int>>("QSet<int>"); }
};

}  // namespace

FilteredCameraModel::FilteredCameraModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    static const MetaTypes metaTypes;
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        setSourceModel(app->cameraGridModel());
}

FilteredCameraModel::~FilteredCameraModel() = default;

void FilteredCameraModel::filterGroup(bool filter) { refilter(m_filterGroup, filter); }
void FilteredCameraModel::filterNode(bool filter) { refilter(m_filterNode, filter); }
void FilteredCameraModel::setStatuses(const QSet<int>& statuses) { refilter(m_statuses, statuses); }
void FilteredCameraModel::setGroup(const QString& group) { refilter(m_group, group); }
void FilteredCameraModel::setNode(const QString& node) { refilter(m_node, node); }

bool FilteredCameraModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const QAbstractItemModel* source = sourceModel();
    const auto text = [&](int column) { return source->index(sourceRow, column, sourceParent).data().toString(); };
    if (!m_statuses.isEmpty()) {
        String name;
        string_from_qstring(name, text(k_statusColumn));
        if (!m_statuses.contains(int(CameraStatus_from_string(&name))))
            return false;
    }
    if (m_filterGroup && text(k_groupColumn) != m_group)
        return false;
    if (m_filterNode && text(k_nodeColumn) != m_node)
        return false;
    return true;
}

}  // namespace qx
