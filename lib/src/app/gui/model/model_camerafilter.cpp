/*
 * Narrows the shared camera model for one view and settles the order of cameras whose sort values
 * are equal. The slots store a criterion through refilter, and filterAcceptsRow then tests a
 * source row against all active criteria, each of which can reject it. Both the tests and the
 * tie-break read the source model by column number.
 */
#include "app/gui/model/model_camerafilter.h"

#include "app/gui/gui_application.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/qthelpers.h"
#include "qx/core/enums.h"

namespace qx {

namespace {

// These repeat the first four columns of the camera grid model, whose own enum is local to its
// source file. Moving a column there without changing the number here would filter or sort on the
// wrong text.
constexpr int k_statusColumn = 0;
constexpr int k_nameColumn = 1;
constexpr int k_groupColumn = 2;
constexpr int k_nodeColumn = 3;

}  // namespace

FilteredCameraModel::FilteredCameraModel(QObject* parent) : FilterModel(parent)
{
    // Lets the set travel as an argument of queued or by-name calls to setStatuses.
    qRegisterMetaType<QSet<int>>("QSet<int>");
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        setSourceModel(app->cameraGridModel());
}

FilteredCameraModel::~FilteredCameraModel() = default;

// The switch and the text are kept apart: setGroup has no visible effect until filterGroup(true),
// and the text survives switching the filter off.
void FilteredCameraModel::filterGroup(bool filter) { refilter(m_filterGroup, filter); }
void FilteredCameraModel::filterNode(bool filter) { refilter(m_filterNode, filter); }
void FilteredCameraModel::setStatuses(const QSet<int>& statuses) { refilter(m_statuses, statuses); }
void FilteredCameraModel::setGroup(const QString& group) { refilter(m_group, group); }
void FilteredCameraModel::setNode(const QString& node) { refilter(m_node, node); }

bool FilteredCameraModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto text = [&](int column) { return sourceText(sourceRow, column, sourceParent); };
    // The model shows the status as text while the set holds enum numbers, so the text is turned
    // back into a CameraStatus first.
    if (!m_statuses.isEmpty()) {
        String name;
        string_from_qstring(name, text(k_statusColumn));
        if (!m_statuses.contains(int(CameraStatus_from_string(&name))))
            return false;
    }
    // The match is exact and case-sensitive. With the filter on and an empty m_group, only cameras
    // without a group text pass.
    if (m_filterGroup && text(k_groupColumn) != m_group)
        return false;
    if (m_filterNode && text(k_nodeColumn) != m_node)
        return false;
    return true;
}

// The proxy sorts descending by asking lessThan with the two rows swapped; equals are ordered here with
// them swapped back, so that a reversed sort reverses the sort values but keeps equals in name order.
bool FilteredCameraModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    if (FilterModel::lessThan(left, right))
        return true;
    if (FilterModel::lessThan(right, left))
        return false;
    // With A and B equal and a descending sort, the proxy asks lessThan(B, A) to learn whether A
    // goes first; the swap makes A first again.
    const bool descending = sortOrder() == Qt::DescendingOrder;
    const QModelIndex& first = descending ? right : left;
    const QModelIndex& second = descending ? left : right;
    // In the Name column the two names have already compared equal above, so only the id is left
    // to decide.
    if (first.column() != k_nameColumn) {
        // The names compare as the Name sort compares them.
        const QModelIndex firstName = first.siblingAtColumn(k_nameColumn);
        const QModelIndex secondName = second.siblingAtColumn(k_nameColumn);
        if (FilterModel::lessThan(firstName, secondName))
            return true;
        if (FilterModel::lessThan(secondName, firstName))
            return false;
    }
    return cameraIdFromIndex(first).id < cameraIdFromIndex(second).id;
}

}  // namespace qx
