/*
 * Fills a string list from one DISTINCT query, prepared and first run in the constructor and run
 * again whenever the application signals that camera metadata was inserted, updated or deleted.
 */
#include "app/gui/model/model_cameragroups.h"

#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

namespace qx {

CameraGroupsModel::CameraGroupsModel(QObject* parent) : QStringListModel(parent)
{
    SchemaContext context(true);
    // NULL and the empty text both stand for no group, so neither becomes an entry.
    m_statement.prepare(context.connection(),
                        "SELECT DISTINCT group_name FROM camera_metadata"
                        " WHERE group_name IS NOT NULL AND group_name != '' ORDER BY group_name");
    // Without a GUI application the list is filled once and then changes only through direct calls
    // of rescanData.
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance())) {
        connect(app, &GUIApplication::cameraMetadataInserted, this, &CameraGroupsModel::rescanData);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &CameraGroupsModel::rescanData);
        connect(app, &GUIApplication::cameraMetadataDeleted, this, &CameraGroupsModel::rescanData);
    }
    rescanData();
}

CameraGroupsModel::~CameraGroupsModel()
{
    m_statement.release();
}

void CameraGroupsModel::rescanData()
{
    QStringList names;
    if (m_statement.isPrepared()) {
        DbOperation operation(m_statement);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            // A failed step ends the loop just as the last row does, keeping the names read so
            // far.
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const Result<String> name = operation.columnString(0);
            if (name.hasValue)
                names.append(qstring_from_string(name.value));
        }
    }
    // setStringList resets the model, which costs attached views their selection and current item,
    // so an equal list is left in place.
    if (names != stringList())
        setStringList(names);
}

}  // namespace qx
