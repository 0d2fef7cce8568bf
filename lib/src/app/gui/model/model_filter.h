// What the row filters in front of the shared table models have in common: each setting re-runs the
// filter over every row, and the tests read the texts and values that the source model shows.
//
// Sorting a long list asks the proxy for some 17 comparisons per row, and the standard comparison reads
// two values from the source for each. Here each row's value is read once into a key, and the keys'
// order into a rank per row, so that a comparison is two look-ups; the order is the standard one. Keys
// and ranks are kept for the last two sort columns: switching back and forth between two columns, or
// filtering a sorted list again, reuses them. A repaint of rows refreshes their keys; any change of
// the rows' number or order drops them, and a change of the sort role or case rule too.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>

#include <array>
#include <cstdint>
#include <vector>

namespace qx {

class FilterModel : public QSortFilterProxyModel {
public:
    explicit FilterModel(QObject* parent = nullptr);
    ~FilterModel() override;

    void setSourceModel(QAbstractItemModel* source) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    // Every setting filters again, even an unchanged one: the rows may have changed meanwhile.
    template <typename T>
    void refilter(T& member, const T& value)
    {
        member = value;
        prepareSort(sortColumn());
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
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    // One source row's sort value in each form the standard comparison may read it as.
    struct SortKey {
        enum Kind : uint8_t { k_none, k_signed, k_unsigned, k_floating, k_text, k_other };
        Kind kind = k_none;
        qlonglong whole = 0;
        qulonglong positive = 0;
        double real = 0;
        QString text;
    };
    struct SortCache {
        int column = -1;
        unsigned kinds = 0;  // a bit per SortKey::Kind met
        uint64_t lastUse = 0;
        std::vector<SortKey> keys;
        std::vector<int> ranks;  // empty while stale
    };

    SortKey::Kind makeKey(int column, int row, SortKey& key) const;
    bool keyLess(const SortKey& l, const SortKey& r) const;
    void prepareSort(int column);
    bool refreshKeys(SortCache& cache, int first, int last);
    void rowsRepainted(int first, int last);
    void rowsAppended(int first, int last);
    void dropCaches();
    const SortCache* cacheFor(const QModelIndex& left, const QModelIndex& right) const;

    std::array<SortCache, 2> m_caches;
    uint64_t m_uses = 0;
    // The source and comparison rule the caches hold: settings read once, not per comparison.
    const QAbstractItemModel* m_keySource = nullptr;
    int m_keyRole = Qt::DisplayRole;
    Qt::CaseSensitivity m_keyCase = Qt::CaseSensitive;
    bool m_keyLocale = false;
    QList<QMetaObject::Connection> m_sourceConnections;
};

}  // namespace qx
