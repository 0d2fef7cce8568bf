// What the row filters in front of the shared table models have in common: each setting re-runs the
// filter over every row, and the tests read the texts and values that the source model shows.
#pragma once

#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>

namespace qx {

class FilterModel : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // Every setting filters again, even an unchanged one: the rows may have changed meanwhile.
    template <typename T>
    void refilter(T& member, const T& value)
    {
        member = value;
        invalidateFilter();
    }
    QVariant sourceValue(int sourceRow, int column, const QModelIndex& sourceParent, int role = Qt::DisplayRole) const
    {
        return sourceModel()->index(sourceRow, column, sourceParent).data(role);
    }
    QString sourceText(int sourceRow, int column, const QModelIndex& sourceParent) const
    {
        return sourceValue(sourceRow, column, sourceParent).toString();
    }
};

}  // namespace qx
