// The filter every camera list puts in front of the shared camera model: cameras whose status lies in
// a chosen set, optionally of one group and on one node, matched on the texts the camera model shows.
// Each window owns its own instance; sorting, when a view turns it on, is the proxy's own.
#pragma once

#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>

namespace qx {

class FilteredCameraModel : public QSortFilterProxyModel {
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

private:
    // Every setting filters again, even an unchanged one: the rows may have changed meanwhile.
    template <typename T>
    void refilter(T& member, const T& value)
    {
        member = value;
        invalidateFilter();
    }

    bool m_filterGroup = false;
    bool m_filterNode = false;
    QSet<int> m_statuses;
    QString m_group;
    QString m_node;
};

}  // namespace qx
