// Selecting whole rows of a table view the way a user's clicks do, through its selection model.
#pragma once

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QTableView>

#include <initializer_list>

namespace qxtest {

inline void selectRows(QTableView* table, std::initializer_list<int> rows)
{
    table->selectionModel()->clearSelection();
    for (int r : rows)
        table->selectionModel()->select(table->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

}  // namespace qxtest
