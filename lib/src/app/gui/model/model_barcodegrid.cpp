/*
 * Serves the barcodes table to item views, reading a barcode's row from the database only when a
 * cell of it is first asked for. data() turns the index into a barcode id and asks record(), which
 * answers from the cache or runs queryRecord(). Changes do not update cached rows: loadRecords()
 * and clearRecords() drop them, and the next data() call reads them afresh. Since photo and camera
 * names come from other tables, mapRecordIds() translates changes there into the barcode ids they
 * touch.
 */
#include "app/gui/model/model_barcodegrid.h"

#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

namespace qx {

namespace {

// The order must match the SELECT list in the constructor, because one column index picks both
// header and value. The macro only marks the texts for translation and leaves them untranslated
// here; its context string has to be the one used at lookup.
const char* const k_headers[BarcodeGridModel::k_columnCount] = {
    QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Origin"), QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Photo"),
    QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Camera"), QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Added"),
    QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Format"), QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Info"),
    QT_TRANSLATE_NOOP("qx::BarcodeGridModel", "Hidden"),
};

}  // namespace

BarcodeGridModel::BarcodeGridModel(QObject* parent) : SqliteModel(DBTABLE_barcodes, k_columnCount, parent)
{
    SchemaContext context(true);
    // The left joins keep a barcode that has no photo or no camera metadata; its name columns are
    // then NULL instead of the whole row missing. The position of each column here is its index in
    // Row::values.
    m_barcodeStatement.prepare(context.connection(),
                               "SELECT b.origin, p.name, cm.name, b.date_added, b.format, b.display_text, b.is_hidden"
                               " FROM barcodes b LEFT JOIN photos p ON b.photo_id = p.id"
                               " LEFT JOIN camera_metadata cm ON b.camera_id = cm.camera_id WHERE b.id = ?");
    // The two reverse lookups serve mapRecordIds(): they take the id of a changed row in a joined
    // table and return the barcodes that show its name.
    m_photoStatement.prepare(context.connection(), "SELECT id FROM barcodes WHERE photo_id = ?");
    // Barcodes refer to a camera by camera_id, but the lookup starts from the metadata row's own
    // id, so the subquery translates one into the other first.
    m_cameraMetadataStatement.prepare(
        context.connection(),
        "SELECT id FROM barcodes WHERE camera_id IN (SELECT camera_id FROM camera_metadata WHERE id = ?)");
    // Without these two a renamed photo or camera would leave its old name in the cached rows, as
    // the barcodes table itself does not change then. Each table listened to here needs its branch
    // in mapRecordIds().
    listenTo(DBTABLE_photos);
    listenTo(DBTABLE_camera_metadata);
}

BarcodeGridModel::~BarcodeGridModel()
{
    // Each statement prepared in the constructor is released here, so a new one needs its line in
    // both places.
    m_barcodeStatement.release();
    m_photoStatement.release();
    m_cameraMetadataStatement.release();
}

// Reads one barcode past the cache and returns a usable row in every case: if the statement is not
// prepared or no row is found, the id comes with the defaults set first.
BarcodeGridModel::Row BarcodeGridModel::queryRecord(BarcodeId id) const
{
    Row row;
    row.id = id;
    // The defaults are typed, empty text for columns 0 to 5 and false for 6, so a barcode that
    // cannot be read shows blank cells rather than invalid values.
    for (int c = 0; c < 6; c++)
        row.values[size_t(c)] = QString();
    row.values[6] = false;
    if (!m_barcodeStatement.isPrepared())
        return row;
    DbOperation op(m_barcodeStatement);
    if (!stepRow(op, id.id))
        return row;
    for (int c = 0; c < 6; c++)
        row.values[size_t(c)] = columnText(op, c);
    row.values[6] = op.columnBool(6).value;
    return row;
}

// The lambda runs only for an id the cache lacks. Copy what has to outlast a later loadRecords()
// or clearRecords(), since those drop cached rows.
const BarcodeGridModel::Row& BarcodeGridModel::record(BarcodeId id) const
{
    return m_records.get(id, [this](BarcodeId missing) { return queryRecord(missing); });
}

QVariant BarcodeGridModel::data(const QModelIndex& index, int role) const
{
    // The range check comes first because both the row and the column are used as positions below;
    // index.column() goes into the array unchecked.
    if (!inRange(index))
        return QVariant();
    const BarcodeId id(validRowId(index.row()));
    // Both roles return the stored QVariant, so the hidden column reaches the filter as a bool and
    // not as text.
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return record(id).values[size_t(index.column())];
    return commonRole(role, id);
}

QVariant BarcodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return tableHeader(section, orientation, role, k_headers);
}

// Despite its name it loads nothing: it forgets the given rows, so only those a view asks for
// again cost a query.
void BarcodeGridModel::loadRecords(const std::vector<int64_t>& ids)
{
    m_records.erase(ids);
}

void BarcodeGridModel::clearRecords()
{
    m_records.clear();
}

// Example: if photo 12 belongs to barcodes 3 and 8, a change of photo 12 yields 3 and 8, whose
// rows can then be dropped. Any table other than the two joined ones yields an empty list.
std::vector<int64_t> BarcodeGridModel::mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids)
{
    std::vector<int64_t> out;
    if (tableId == DBTABLE_photos)
        appendQueryIds(m_photoStatement, ids, out);
    else if (tableId == DBTABLE_camera_metadata)
        appendQueryIds(m_cameraMetadataStatement, ids, out);
    return out;
}

BarcodeId barcodeIdFromIndex(const QModelIndex& index)
{
    return recordIdFromIndex<BarcodeId>(index);
}

}  // namespace qx
