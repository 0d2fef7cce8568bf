/*
 * Orders long lists from keys read once per row instead of asking the source at each comparison.
 * sort() and refilter() call prepareSort before the proxy compares anything, and it finds or
 * builds the SortCache of the sort column. The proxy then calls lessThan, which compares ranks, or
 * keys while the ranks are stale, or falls back to the standard comparison when no cache fits.
 * Signals of the source refresh, extend or drop the caches in between.
 */
#include "app/gui/model/model_filter.h"

#include <algorithm>
#include <numeric>

namespace qx {

namespace {

// Below this many rows the source is asked directly: keys would not pay for themselves.
constexpr int k_keyedRows = 512;
// The bits of k_signed, k_unsigned and k_floating, which are 1, 2 and 3 in SortKey::Kind;
// reordering that enum means changing this mask.
constexpr unsigned k_numberKinds = (1u << 1) | (1u << 2) | (1u << 3);

}  // namespace

FilterModel::FilterModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    connect(this, &QSortFilterProxyModel::sortRoleChanged, this, &FilterModel::dropCaches);
    connect(this, &QSortFilterProxyModel::sortCaseSensitivityChanged, this, &FilterModel::dropCaches);
    connect(this, &QSortFilterProxyModel::sortLocaleAwareChanged, this, &FilterModel::dropCaches);
}

FilterModel::~FilterModel() = default;

// The cache handlers are connected before the proxy's own: they must see a change before the proxy
// compares the changed rows.
void FilterModel::setSourceModel(QAbstractItemModel* source)
{
    for (const QMetaObject::Connection& connection : m_sourceConnections)
        disconnect(connection);
    m_sourceConnections.clear();
    dropCaches();
    if (source) {
        const auto drop = [this]() { dropCaches(); };
        m_sourceConnections = {
            connect(source, &QAbstractItemModel::dataChanged, this,
                    [this](const QModelIndex& from, const QModelIndex& to) { rowsRepainted(from.row(), to.row()); }),
            connect(source, &QAbstractItemModel::rowsInserted, this,
                    [this](const QModelIndex&, int first, int last) { rowsAppended(first, last); }),
            connect(source, &QAbstractItemModel::rowsRemoved, this, drop),
            connect(source, &QAbstractItemModel::rowsMoved, this, drop),
            connect(source, &QAbstractItemModel::layoutChanged, this, drop),
            connect(source, &QAbstractItemModel::modelReset, this, drop),
            connect(source, &QAbstractItemModel::columnsInserted, this, drop),
            connect(source, &QAbstractItemModel::columnsRemoved, this, drop),
            connect(source, &QAbstractItemModel::columnsMoved, this, drop),
            connect(source, &QObject::destroyed, this, drop),
        };
    }
    QSortFilterProxyModel::setSourceModel(source);
}

void FilterModel::sort(int column, Qt::SortOrder order)
{
    // The keys and ranks must stand before the base class sorts, since it calls lessThan at once.
    prepareSort(column);
    QSortFilterProxyModel::sort(column, order);
}

void FilterModel::dropCaches()
{
    // A fresh SortCache has column -1 and no keys, so cacheFor matches it with no real column.
    for (SortCache& cache : m_caches)
        cache = SortCache();
}

FilterModel::SortKey::Kind FilterModel::makeKey(int column, int row, SortKey& key) const
{
    const QVariant value = m_keySource->index(row, column).data(m_keyRole);
    key = SortKey();
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        return SortKey::k_none;
    case QMetaType::Int:
    case QMetaType::LongLong:
        key.kind = SortKey::k_signed;
        break;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        key.kind = SortKey::k_unsigned;
        break;
    case QMetaType::Float:
    case QMetaType::Double:
        key.kind = SortKey::k_floating;
        break;
    case QMetaType::QChar:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        // The key keeps kind k_none here, but it is not used for ordering: refreshKeys sees
        // k_other and its callers drop the whole cache.
        return SortKey::k_other;  // compared by their own order: left to the proxy
    default:
        key.kind = SortKey::k_text;
        key.text = value.toString();
        return key.kind;
    }
    // A number is stored in every form because keyLess reads the right key as the left one's kind.
    // With 2.5 on the left and the integer 3 on the right, it compares 2.5 with the right key's
    // real, 3.0.
    key.whole = value.toLongLong();
    key.positive = value.toULongLong();
    key.real = value.toDouble();
    key.text = value.toString();
    return key.kind;
}

// Keys of rows first..last; a column that mixes numbers and texts gets the numbers its texts read as,
// since the standard comparison reads the right value as the left one's kind. False when the column
// holds values that only the proxy can order.
bool FilterModel::refreshKeys(SortCache& cache, int first, int last)
{
    // The range is clamped to the keys held. A repaint signalled with invalid indexes, rows -1 to
    // -1, becomes 0 to -1 and reads no row.
    first = std::max(first, 0);
    last = std::min(last, int(cache.keys.size()) - 1);
    const auto mixed = [](unsigned kinds) { return (kinds & (1u << SortKey::k_text)) && (kinds & k_numberKinds); };
    const bool wasMixed = mixed(cache.kinds);
    // Bits are only added to kinds, so a column that once mixed numbers and texts counts as mixed
    // until its cache is dropped.
    for (int row = first; row <= last; row++)
        cache.kinds |= 1u << makeKey(cache.column, row, cache.keys[size_t(row)]);
    if (cache.kinds & (1u << SortKey::k_other))
        return false;
    if (mixed(cache.kinds)) {
        // When this range is what made the column mixed, texts outside it were never read as
        // numbers, so all rows are visited. With 600 text rows and row 10 repainted as an integer,
        // the loop runs from 0 to 599; a later repaint of row 10 visits that row alone.
        const int from = wasMixed ? first : 0;
        const int to = wasMixed ? last : int(cache.keys.size()) - 1;
        for (int row = from; row <= to; row++) {
            SortKey& key = cache.keys[size_t(row)];
            if (key.kind == SortKey::k_text) {
                // A text that is no number reads as 0 in all three forms, as QString's conversions
                // return 0 on failure.
                key.whole = key.text.toLongLong();
                key.positive = key.text.toULongLong();
                key.real = key.text.toDouble();
            }
        }
    }
    // Any changed key can shift the rank of every row. prepareSort rebuilds the ranks, and until
    // then lessThan works from the keys.
    cache.ranks.clear();
    return true;
}

void FilterModel::prepareSort(int column)
{
    QAbstractItemModel* source = sourceModel();
    if (!source || column < 0 || source->rowCount() < k_keyedRows)
        return;
    // The first call passes through here too, since m_keySource starts as null. cacheFor and
    // keyLess read these members, so they must describe the keys that are built below.
    if (source != m_keySource || sortRole() != m_keyRole || sortCaseSensitivity() != m_keyCase ||
        isSortLocaleAware() != m_keyLocale) {
        dropCaches();
        m_keySource = source;
        m_keyRole = sortRole();
        m_keyCase = sortCaseSensitivity();
        m_keyLocale = isSortLocaleAware();
    }
    SortCache* cache = nullptr;
    for (SortCache& candidate : m_caches)
        if (candidate.column == column && !candidate.keys.empty())
            cache = &candidate;
    if (!cache) {
        // The slot used longest ago is given up: with lastUse 7 and 9, the one with 7. An empty
        // slot has lastUse 0 and so goes first.
        cache = &*std::min_element(m_caches.begin(), m_caches.end(),
                                   [](const SortCache& a, const SortCache& b) { return a.lastUse < b.lastUse; });
        *cache = SortCache();
        cache->column = column;
        cache->keys.resize(size_t(source->rowCount()));
        // A column with dates, times or single characters leaves the slot empty, so lessThan finds
        // no cache and the proxy does the comparing.
        if (!refreshKeys(*cache, 0, source->rowCount() - 1)) {
            *cache = SortCache();
            return;
        }
    }
    cache->lastUse = ++m_uses;
    if (cache->ranks.empty()) {
        // Equal values share a rank, so the proxy's stable sort keeps their order as it would.
        std::vector<int> rows(cache->keys.size());
        std::iota(rows.begin(), rows.end(), 0);
        const auto less = [&](int a, int b) { return keyLess(cache->keys[size_t(a)], cache->keys[size_t(b)]); };
        std::stable_sort(rows.begin(), rows.end(), less);
        cache->ranks.resize(rows.size());
        // A row takes its position in the sorted order as rank, or the rank of its predecessor
        // when the two are equal. Texts b, a, b, c in rows 0 to 3 sort as rows 1, 0, 2, 3 and give
        // these rows the ranks 0, 1, 1, 3. The gap does no harm, as ranks are only compared.
        for (size_t i = 0; i < rows.size(); i++)
            cache->ranks[size_t(rows[i])] =
                i > 0 && !less(rows[i - 1], rows[i]) ? cache->ranks[size_t(rows[i - 1])] : int(i);
    }
}

void FilterModel::rowsRepainted(int first, int last)
{
    // Both columns' keys are read again for these rows, whichever columns were repainted. This
    // must come before the proxy's own handler, which may compare the rows again.
    for (SortCache& cache : m_caches)
        if (!cache.keys.empty() && !refreshKeys(cache, first, last))
            cache = SortCache();
}

// Rows added at the end get keys of their own; rows put anywhere else move every later row.
void FilterModel::rowsAppended(int first, int last)
{
    for (SortCache& cache : m_caches) {
        if (cache.keys.empty())
            continue;
        // With 600 keys held, rows inserted from 600 on are an append. Rows inserted at 0 would
        // leave each key at the wrong row, so the cache is dropped.
        if (size_t(first) != cache.keys.size()) {
            cache = SortCache();
            continue;
        }
        cache.keys.resize(size_t(last) + 1);
        if (!refreshKeys(cache, first, last))
            cache = SortCache();
    }
}

const FilterModel::SortCache* FilterModel::cacheFor(const QModelIndex& left, const QModelIndex& right) const
{
    // Keys are indexed by row alone, so they hold for one source model, one column and top-level
    // rows.
    if (left.model() != m_keySource || right.model() != m_keySource || left.column() != right.column())
        return nullptr;
    for (const SortCache& cache : m_caches)
        if (cache.column == left.column() && size_t(left.row()) < cache.keys.size() &&
            size_t(right.row()) < cache.keys.size())
            return left.parent().isValid() ? nullptr : &cache;
    return nullptr;
}

// The standard comparison of two values: nothing sorts after a missing value, numbers compare as
// the left value's kind, everything else as text under the proxy's case rule.
bool FilterModel::keyLess(const SortKey& l, const SortKey& r) const
{
    // The left side is tested first, so two missing values are equal and neither sorts before the
    // other, as a sort requires.
    if (l.kind == SortKey::k_none)
        return false;
    if (r.kind == SortKey::k_none)
        return true;
    switch (l.kind) {
    case SortKey::k_signed:
        return l.whole < r.whole;
    case SortKey::k_unsigned:
        return l.positive < r.positive;
    case SortKey::k_floating:
        return l.real < r.real;
    default:
        // A number on the right is compared by its text here, which is why makeKey fills text for
        // numbers as well.
        return m_keyLocale ? l.text.localeAwareCompare(r.text) < 0 : l.text.compare(r.text, m_keyCase) < 0;
    }
}

bool FilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const SortCache* cache = cacheFor(left, right);
    if (!cache)
        return QSortFilterProxyModel::lessThan(left, right);
    // The ranks are empty when the proxy reorders changed or added rows by itself, without
    // prepareSort running first.
    if (!cache->ranks.empty())
        return cache->ranks[size_t(left.row())] < cache->ranks[size_t(right.row())];
    return keyLess(cache->keys[size_t(left.row())], cache->keys[size_t(right.row())]);
}

}  // namespace qx
