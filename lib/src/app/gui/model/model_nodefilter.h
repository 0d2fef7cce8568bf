// The Network window's filter in front of the shared node model: nodes without a connected camera
// are hidden unless "Show absent" is on. Sorting is the proxy's own.
#pragma once

#include "app/gui/model/model_filter.h"

namespace qx {

class FilteredNodeModel : public FilterModel {
    Q_OBJECT

public:
    // Filters the GUI application's node model (none before the application has made its models).
    explicit FilteredNodeModel(QObject* parent = nullptr);
    ~FilteredNodeModel() override;

public slots:
    void showAbsent(bool show);
    // Kept and re-filters, but decides nothing: no rule for private nodes exists yet.
    void showPrivate(bool show);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_showAbsent = true;
    bool m_showPrivate = false;
};

}  // namespace qx
