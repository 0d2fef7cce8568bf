#include "app/gui/model/model_photogrid.h"

#include "app/gui/resources.h"
#include "grid/grid.h"
#include "grid/gridactions.h"
#include "qx/core/string.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace qx {

namespace {

const char* const k_headers[PhotoGridModel::k_columnCount] = {
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Location"),      QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Name"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Name and location"), QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Camera"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Node"),          QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Batch"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Session Number"), QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Session Name"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Size"),          QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Format"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Aperture"),      QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Shutter Speed"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "ISO"),           QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Focal Length"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Filesize"),      QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Captured"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Added"),         QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Barcode"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Backup"),        QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Rating"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Hidden"),        QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Is Image"),
    QT_TRANSLATE_NOOP("qx::PhotoGridModel", "Is Saved"),
};

#define QX_PHOTO_COLUMNS                                                                                   \
    " p.location, p.name, p.computed_name, cm.name, n.name, p.batch_num, p.session_num, p.session_name,"     \
    " p.width || 'x' || p.height, p.format, p.aperture, p.shutter_speed, p.iso, p.focal_length, p.num_bytes," \
    " p.date_captured, p.date_added, p.barcode_info, p.backup_status, p.rating, p.is_hidden, p.is_image,"     \
    " p.is_saved FROM photos p LEFT JOIN camera_metadata cm ON p.camera_id = cm.camera_id"                   \
    " LEFT JOIN nodes n ON p.node_id = n.id"

const char k_rowSql[] = "SELECT" QX_PHOTO_COLUMNS " WHERE p.id = ?";
// The same columns, after the id, for a range of ids.
const char k_windowSql[] = "SELECT p.id," QX_PHOTO_COLUMNS " WHERE p.id >= ? AND p.id <= ?";

#undef QX_PHOTO_COLUMNS

}  // namespace

PhotoGridModel::PhotoGridModel(QObject* parent) : SqliteModel(DBTABLE_photos, k_columnCount, parent)
{
    SchemaContext context(true);
    m_photoStatement.prepare(context.connection(), k_rowSql);
    m_windowStatement.prepare(context.connection(), k_windowSql);
    m_cameraMetadataStatement.prepare(
        context.connection(),
        "SELECT p.id FROM photos p INNER JOIN camera_metadata cm ON p.camera_id = cm.camera_id WHERE cm.id = ?");
    m_nodeStatement.prepare(context.connection(), "SELECT id FROM photos WHERE node_id = ?");
    listenTo(DBTABLE_camera_metadata);
    listenTo(DBTABLE_nodes);
}

PhotoGridModel::~PhotoGridModel()
{
    m_photoStatement.release();
    m_windowStatement.release();
    m_cameraMetadataStatement.release();
    m_nodeStatement.release();
}

PhotoGridModel::Row PhotoGridModel::defaultRow(PhotoId id)
{
    Row row;
    row.id = id;
    for (int c = 0; c < k_columnCount; c++) {
        if (c == 5 || c == 6)
            row.values[size_t(c)] = 0;
        else if (c == k_ratingColumn)
            row.values[size_t(c)] = 0u;
        else if (c >= 20)
            row.values[size_t(c)] = false;
        else
            row.values[size_t(c)] = QString();
    }
    return row;
}

// The text of a column whose values repeat (location, camera, node, session, size, format, exposure,
// backup): a small table per column, indexed by a hash of the bytes, gives the text of bytes seen
// before for a comparison of a few bytes, instead of the shared texts' larger look-up every row.
QString PhotoGridModel::repeatedText(DbOperation& op, int index, int column) const
{
    if (!op.m_sqlst || index < 0 || index >= op.columnCount)
        return QString();
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(op.m_sqlst, index));
    const int bytes = sqlite3_column_bytes(op.m_sqlst, index);
    if (!text || bytes <= 0)
        return QString();
    uint32_t hash = 2166136261u;  // FNV-1a: these texts are short
    for (int i = 0; i < bytes; i++)
        hash = (hash ^ uint8_t(text[i])) * 16777619u;
    if (m_textMemo.empty())
        m_textMemo.resize(size_t(k_columnCount) * k_textMemoSize);
    TextMemo& memo = m_textMemo[size_t(column) * k_textMemoSize + (hash & (k_textMemoSize - 1))];
    if (memo.bytes.size() == size_t(bytes) && std::memcmp(memo.bytes.data(), text, size_t(bytes)) == 0)
        return memo.text;
    memo.text = sharedText(op, index);
    memo.bytes.assign(text, size_t(bytes));
    return memo.text;
}

QString PhotoGridModel::fileSizeText(int64_t bytes)
{
    char text[48];
    // bytes / 2^20 is exact in binary, so "%.2f" rounds its hundredths to the nearest, a tie to the even
    // one; the same in integers, without the formatter's cost on every row. Sizes no file has go
    // through the formatter.
    if (bytes >= 0 && bytes <= (int64_t(1) << 50)) {
        const uint64_t hundredths = uint64_t(bytes) * 100;
        uint64_t q = hundredths >> 20;
        const uint64_t r = hundredths & ((uint64_t(1) << 20) - 1);
        if (r > (uint64_t(1) << 19) || (r == (uint64_t(1) << 19) && (q & 1)))
            q++;
        char* end = text + sizeof(text);
        char* p = end;
        *--p = 'B';
        *--p = 'M';
        *--p = ' ';
        *--p = char('0' + q % 10);
        *--p = char('0' + q / 10 % 10);
        *--p = '.';
        uint64_t whole = q / 100;
        do {
            *--p = char('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
        return QString::fromLatin1(p, qsizetype(end - p));
    }
    return QString::fromStdString(string_format_std("%.2f MB", double(bytes) * (1.0 / 1048576.0)));
}

// Sets every column from a result row whose photo columns start at `first`.
void PhotoGridModel::fillRow(Row& row, DbOperation& op, int first) const
{
    // The location and backup names are read in place: a copy per row would cost an allocation.
    const auto stored = [&op](int index) {
        const unsigned char* text = op.m_sqlst ? sqlite3_column_text(op.m_sqlst, index) : nullptr;
        return string_make(text ? reinterpret_cast<const char*>(text) : "");
    };
    const string_t location = stored(first);
    row.location = PhotoLocation_from_string(&location);
    row.values[0] = repeatedText(op, first, 0);
    const QString name = columnText(op, first + 1);
    row.values[1] = row.values[2] = name.isEmpty() ? columnText(op, first + 2) : name;
    for (int c = 3; c <= 17; c++) {
        if (c == 5 || c == 6)
            row.values[size_t(c)] = int32_t(op.columnInt64(first + c).value);
        else if (c == 14)
            row.values[size_t(c)] = fileSizeText(op.columnInt64(first + c).value);
        else if (c == 15 || c == 16 || c == 17)  // dates and barcodes: all but unique
            row.values[size_t(c)] = columnText(op, first + c);
        else  // camera, node, session, size, format and exposure: a few values shared by many photos
            row.values[size_t(c)] = repeatedText(op, first + c, c);
    }
    const string_t backup = stored(first + 18);
    row.backupStatus = PhotoBackupStatus_from_string(&backup);
    row.values[18] = repeatedText(op, first + 18, 18);
    row.values[19] = uint32_t(op.columnInt64(first + 19).value);
    for (int c = 20; c <= 22; c++)
        row.values[size_t(c)] = op.columnBool(first + c).value;
}

PhotoGridModel::Row PhotoGridModel::queryRecord(PhotoId id) const
{
    Row row = defaultRow(id);
    if (!m_photoStatement.isPrepared())
        return row;
    DbOperation op(m_photoStatement);
    if (stepRow(op, id.id))
        fillRow(row, op, 0);
    return row;
}

// Reads the row of the id and the uncached rows that follow it with nearby ids, up to one window,
// into the cache. Every id
// asked for is cached, with its defaults when the catalogue has no such photo.
void PhotoGridModel::queryWindow(PhotoId id) const
{
    // The window's ids lie less than 2 × k_window apart, so the ids still wanted are one flag each by
    // their distance from the lowest: nothing is allocated per window or per row.
    std::array<int64_t, k_window> ids;
    size_t count = 0;
    ids[count++] = id.id;
    int64_t low = id.id;
    int64_t high = id.id;
    const int row = rowOfId(id.id);
    for (int r = row + 1; row >= 0 && r < rowCount() && count < ids.size(); r++) {
        const int64_t next = PhotoId(rowId(r)).id;
        // Only ids close together: the window is read as one range of ids.
        if (m_records.contains(next) || std::max(high, next) - std::min(low, next) >= 2 * k_window)
            break;
        ids[count++] = next;
        low = std::min(low, next);
        high = std::max(high, next);
    }
    if (count == 1 || !m_windowStatement.isPrepared()) {
        m_records.slot(id.id) = queryRecord(id);
        return;
    }
    std::array<bool, 2 * k_window> wanted{};
    for (size_t i = 0; i < count; i++)
        wanted[size_t(ids[i] - low)] = true;
    {
        DbOperation op(m_windowStatement);
        op.bindInt64(1, low);
        op.bindInt64(2, high);
        for (;;) {
            const Result<DbOperation::State> step = op.step();
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const PhotoId found(op.columnInt64(0).value);
            if (found.id < low || found.id > high || !wanted[size_t(found.id - low)])
                continue;
            wanted[size_t(found.id - low)] = false;
            Row& row = m_records.slot(found.id);  // every column is set below
            row.id = found;
            fillRow(row, op, 1);
        }
    }
    for (size_t i = 0; i < count; i++) {
        if (wanted[size_t(ids[i] - low)])
            m_records.slot(ids[i]) = defaultRow(PhotoId(ids[i]));
    }
}

const PhotoGridModel::Row& PhotoGridModel::record(PhotoId id) const
{
    // One look-up for a cached row: a sorting proxy asks for every row many times.
    if (const Row* row = m_records.find(id.id))
        return *row;
    queryWindow(id);
    if (const Row* row = m_records.find(id.id))
        return *row;
    Row& row = m_records.slot(id.id);
    row = defaultRow(id);
    return row;
}

// The location icons, by PhotoLocation, and the backup icons, by PhotoBackupStatus.
const IconSlot k_locationIcons[] = {
    &Resources::m_location3Icon, &Resources::m_location3Icon, &Resources::m_location2Icon, &Resources::m_location1Icon,
};
const IconSlot k_hiddenIcon = &Resources::m_location4Icon;
const IconSlot k_backupIcons[] = {
    &Resources::m_nodeOfflineIcon, &Resources::m_nodeBusyIcon,  &Resources::m_nodeBusyIcon,
    &Resources::m_nodeReadyIcon,   &Resources::m_nodeErrorIcon,
};

QVariant PhotoGridModel::data(const QModelIndex& index, int role) const
{
    if (!inRange(index))
        return QVariant();
    const PhotoId id(validRowId(index.row()));
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        const QVariant& value = record(id).values[size_t(column)];
        if (role == Qt::DisplayRole && column == k_ratingColumn && value.toUInt() == 0)
            return QString();
        return value;
    }
    case Qt::DecorationRole: {
        if (column == 0 || column == 2) {
            const Row& row = record(id);
            if (row.values[20].toBool())  // hidden wins over the location
                return iconFor(&k_hiddenIcon, 1, 0);
            return iconFor(k_locationIcons, std::size(k_locationIcons), row.location);
        }
        if (column == 18)
            return iconFor(k_backupIcons, std::size(k_backupIcons), record(id).backupStatus);
        return QVariant();
    }
    default:
        return commonRole(role, id);
    }
}

Qt::ItemFlags PhotoGridModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags result = QAbstractTableModel::flags(index);
    return inRange(index) && index.column() == k_ratingColumn ? result | Qt::ItemIsEditable : result;
}

bool PhotoGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // inRange refuses a stale index whose row is past the current rows.
    if (role != Qt::EditRole || !inRange(index) || index.column() != k_ratingColumn)
        return false;
    const PhotoId id(rowId(index.row()));
    grid_t* engine = grid();
    if (!id.isValid() || !engine)
        return false;
    const int32_t rating = std::clamp(value.toInt(), 0, 5);
    photoselection_t selection;
    photoselection_init(selection);
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = id;
    grid_set_photo_rating(*engine, selection, rating);
    photoselection_free(selection);
    return true;
}

QVariant PhotoGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return tableHeader(section, orientation, role, k_headers);
}

void PhotoGridModel::loadRecords(const std::vector<int64_t>& ids)
{
    for (int64_t id : ids)
        m_records.erase(PhotoId(id).id);
}

void PhotoGridModel::clearRecords()
{
    m_records.clear();
    // A sorting proxy soon reads every row again: room for them all saves growing the table by steps.
    m_records.reserve(size_t(rowCount()));
}

std::vector<int64_t> PhotoGridModel::mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids)
{
    std::vector<int64_t> out;
    if (tableId == DBTABLE_camera_metadata)
        appendQueryIds(m_cameraMetadataStatement, ids, out);
    else if (tableId == DBTABLE_nodes)
        appendQueryIds(m_nodeStatement, ids, out);
    return out;
}

PhotoId photoIdFromIndex(const QModelIndex& index)
{
    return recordIdFromIndex<PhotoId>(index);
}

}  // namespace qx
