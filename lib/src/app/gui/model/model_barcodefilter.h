// The Barcodes window's filter in front of the shared barcode model: hidden barcodes are dropped while
// "Show hidden" is off. Sorting is the proxy's own.
#pragma once

#include "app/gui/model/model_filter.h"

namespace qx {

class FilteredBarcodeModel : public FilterModel {
    Q_OBJECT

public:
    // Filters the GUI application's barcode model (none before the application has made its models).
    explicit FilteredBarcodeModel(QObject* parent = nullptr);
    ~FilteredBarcodeModel() override;

public slots:
    void showHidden(bool show);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_showHidden = true;
};

}  // namespace qx
