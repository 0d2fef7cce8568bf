// The barcodes table: SQL texts, the display text, whole-row binder and reader.
#include "qx/db/schema_barcode.h"

#include "qx/core/vcard.h"
#include "schema/schema_columns.h"

#include <cstring>

namespace qx {

namespace {

// Stores and loads barcodes by bare position: the SQL texts, the binder and the reader must agree
// on the numbers. This list fixes the columns, counted from 0, that getRecord reads, with the
// location in 8 to 11, photo_id in 12 and camera_id in 13. Insert and update share one parameter
// numbering, counted from 1, which bindBarcode fills; there camera_id is 10 and photo_id 11, the
// other way round.
const char* const BARCODE_ROW = "id, uuid, is_hidden, info, format, display_text, date_added, origin, location_left, "
                                "location_top, location_right, location_bottom, photo_id, camera_id";

} // namespace

void barcode_display_text(const string_t* info, String* out)
{
    // Text that does not parse as a vCard is shown as it is. A card with VERSION 3.0 and one
    // further value X gives "VCARD, X".
    string_copy(out, info);
    Vcard card;
    if (vcard_parse(card, info)) {
        string_set_cstr(out, "VCARD");
        for (uint64_t i = 0; i < stringarray_size(card.names); i++) {
            if (strcmp(string_cstr(&stringarray_get(card.names, i)), "VERSION") == 0)
                continue;
            string_appendf(out, ", %s", string_cstr(&stringarray_get(card.values, i)));
            // Tested after a whole value is added, so the text may run past 50 but no value is cut
            // in half.
            if (string_length(out) > 50)
                break;
        }
    }
}

bool BarcodeOperation::bindBarcode(const BarcodeRecord& record)
{
    String display;
    // Derived from info again at each write; the record's own display_text is not stored.
    barcode_display_text(&record.info, &display);
    return schema::bind(*this, 1, record.uuid) && schema::bind(*this, 2, record.info) &&
           schema::bind(*this, 3, record.format) && schema::bind(*this, 4, display) &&
           schema::bind(*this, 5, record.origin) && schema::bind(*this, 6, record.location) &&
           schema::bind(*this, 10, record.camera_id) && schema::bind(*this, 11, record.photo_id);
}

Result<BarcodeRecord> BarcodeOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<BarcodeRecord>();
    BarcodeRecord r;
    r.id = BarcodeId(id.value);
    schema::read(*this, 1, r.uuid);
    schema::read(*this, 2, r.is_hidden);
    schema::read(*this, 3, r.info);
    schema::read(*this, 4, r.format);
    schema::read(*this, 5, r.display_text);
    schema::read(*this, 6, r.date_added);
    schema::read(*this, 7, r.origin);
    schema::read(*this, 8, r.location);
    schema::read(*this, 12, r.photo_id);
    schema::read(*this, 13, r.camera_id);
    return Result<BarcodeRecord>(std::move(r));
}

Result<BarcodeId> BarcodeOperation::getBarcodeId()
{
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<BarcodeId>(BarcodeId(v.value)) : Result<BarcodeId>();
}

Result<PhotoId> BarcodeOperation::getPhotoId()
{
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<PhotoId>(PhotoId(v.value)) : Result<PhotoId>();
}

const char* GetBarcodeStatement::sqlText()
{
    // Static, so the returned pointer stays valid after the call.
    static const std::string sql = std::string("SELECT ") + BARCODE_ROW + " FROM barcodes WHERE id = ?1";
    return sql.c_str();
}
const char* FindBarcodeIdByPhotoIdStatement::sqlText() { return "SELECT id FROM barcodes WHERE photo_id = ?1"; }
const char* FindPhotoIdByBarcodeIdStatement::sqlText() { return "SELECT photo_id FROM barcodes WHERE id = ?1"; }
const char* InsertBarcodeStatement::sqlText()
{
    // The two lookups give NULL when no such camera or photo exists, so a stale id is stored as no
    // reference instead of breaking a foreign key.
    return "INSERT INTO barcodes (uuid, info, format, display_text, origin, location_left, location_top, "
           "location_right, location_bottom, camera_id, photo_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
           "(SELECT id FROM cameras WHERE id = ?10), (SELECT id FROM photos WHERE id = ?11)) RETURNING id";
}
const char* UpdateBarcodeStatement::sqlText()
{
    // Matches by uuid, not id, and leaves is_hidden and date_added untouched.
    return "UPDATE barcodes SET info = ?2, format = ?3, display_text = ?4, origin = ?5, location_left = ?6, "
           "location_top = ?7, location_right = ?8, location_bottom = ?9, "
           "camera_id = (SELECT id FROM cameras WHERE id = ?10), photo_id = (SELECT id FROM photos WHERE id = ?11) "
           "WHERE uuid = ?1";
}

} // namespace qx
