#include "app/gui/model/model_nodefilter.h"

#include "app/gui/gui_application.h"
#include "app/gui/model/model_nodegrid.h"

namespace qx {

namespace {

// The node model's count of the node's cameras that are Ready, Busy or in Error.
constexpr int k_connectedColumn = 5;

}  // namespace

FilteredNodeModel::FilteredNodeModel(QObject* parent) : FilterModel(parent)
{
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        setSourceModel(app->nodeGridModel());
}

FilteredNodeModel::~FilteredNodeModel() = default;

void FilteredNodeModel::showAbsent(bool show) { refilter(m_showAbsent, show); }
void FilteredNodeModel::showPrivate(bool show) { refilter(m_showPrivate, show); }

bool FilteredNodeModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    return m_showAbsent || sourceValue(sourceRow, k_connectedColumn, sourceParent).toInt() != 0;
}

}  // namespace qx
