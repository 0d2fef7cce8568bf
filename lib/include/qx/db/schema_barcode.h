// Typed statements and operations of the barcodes table.
#pragma once

#include "qx/db/records.h"
#include "qx/db/schema_statement.h"

namespace qx {

class BarcodeOperation : public DbOperation
{
public:
    explicit BarcodeOperation(DbStatement& statement) : DbOperation(statement) {}

    bool bindBarcodeId(BarcodeId id) { return bindInt64(1, id.id); }
    bool bindPhotoId(PhotoId id) { return bindInt64(1, id.id); }
    // ?1 uuid, ?2 info, ?3 format, ?4 the display text derived from info, ?5 origin, ?6 to ?9 the
    // location, ?10 camera, ?11 photo.
    bool bindBarcode(const BarcodeRecord& record);

    Result<BarcodeRecord> getRecord();
    Result<BarcodeId> getBarcodeId();
    Result<PhotoId> getPhotoId();
};

// The text shown for a barcode: its contents, or for a vCard "VCARD" and its values (the version left
// out), stopping once the text is longer than 50 bytes.
void barcode_display_text(const string_t* info, String* out);

qx_DB_OPERATION(GetBarcode, BarcodeOperation)
qx_DB_OPERATION(FindBarcodeIdByPhotoId, BarcodeOperation)
qx_DB_OPERATION(FindPhotoIdByBarcodeId, BarcodeOperation)
qx_DB_OPERATION(InsertBarcode, BarcodeOperation)

qx_DB_STATEMENT(GetBarcode, GetBarcodeOperation)
qx_DB_STATEMENT(FindBarcodeIdByPhotoId, FindBarcodeIdByPhotoIdOperation)
qx_DB_STATEMENT(FindPhotoIdByBarcodeId, FindPhotoIdByBarcodeIdOperation)
qx_DB_STATEMENT(InsertBarcode, InsertBarcodeOperation)
qx_DB_STATEMENT(UpdateBarcode, InsertBarcodeOperation)

} // namespace qx
