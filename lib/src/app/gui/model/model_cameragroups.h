// The distinct camera group names in use, in byte order. Every camera_metadata change runs the query
// again; the list is replaced (one reset) only when it really changed.
#pragma once

#include "qx/db/dbstatement.h"

#include <QStringListModel>

namespace qx {

class CameraGroupsModel : public QStringListModel {
    Q_OBJECT

public:
    explicit CameraGroupsModel(QObject* parent = nullptr);
    ~CameraGroupsModel() override;

public slots:
    void rescanData();

private:
    DbStatement m_statement;
};

}  // namespace qx
