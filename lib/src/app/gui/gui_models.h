// The table models the windows share, owned by the application object. Their columns and rows come
// with the table-model work; until then each is an empty model, so the windows can already bind to it.
#pragma once

#include <QAbstractListModel>
#include <QAbstractTableModel>

namespace qx {

class EmptyTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit EmptyTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    int rowCount(const QModelIndex& = QModelIndex()) const override { return 0; }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 0; }
    QVariant data(const QModelIndex&, int = Qt::DisplayRole) const override { return QVariant(); }
};

class BarcodeGridModel : public EmptyTableModel {
    Q_OBJECT
public:
    using EmptyTableModel::EmptyTableModel;
};

class CameraGridModel : public EmptyTableModel {
    Q_OBJECT
public:
    using EmptyTableModel::EmptyTableModel;
};

class NodeGridModel : public EmptyTableModel {
    Q_OBJECT
public:
    using EmptyTableModel::EmptyTableModel;
};

class PhotoGridModel : public EmptyTableModel {
    Q_OBJECT
public:
    using EmptyTableModel::EmptyTableModel;
};

class CameraGroupsModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit CameraGroupsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    int rowCount(const QModelIndex& = QModelIndex()) const override { return 0; }
    QVariant data(const QModelIndex&, int = Qt::DisplayRole) const override { return QVariant(); }
};

}  // namespace qx
