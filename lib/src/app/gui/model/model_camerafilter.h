// The filter every camera list puts in front of the shared camera model: cameras whose status lies in
// a chosen set, optionally of one group and on one node, matched on the texts the camera model shows.
// Each window owns its own instance; sorting, when a view turns it on, is the proxy's own, except
// that cameras with the same sort value stand by name and then by id, in either direction: without
// that, a camera that goes Busy and back to Ready comes back at the end of its equals, and the
// Dashboard's tiles trade places after every shot.
#pragma once

#include "app/gui/model/model_filter.h"

#include <QSet>

namespace qx {

class FilteredCameraModel : public FilterModel {
    Q_OBJECT

public:
    // Filters the GUI application's camera model (none before the application has made its models).
    explicit FilteredCameraModel(QObject* parent = nullptr);
    ~FilteredCameraModel() override;

public slots:
    void filterGroup(bool filter);
    void filterNode(bool filter);
    // The CameraStatus values to show; an empty set shows every status.
    void setStatuses(const QSet<int>& statuses);
    void setGroup(const QString& group);
    void setNode(const QString& node);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    bool m_filterGroup = false;
    bool m_filterNode = false;
    QSet<int> m_statuses;
    QString m_group;
    QString m_node;
};

}  // namespace qx
