/*
 * Drops hidden barcodes from the rows of the application's barcode model by reading each source
 * row's hidden column. The switch set through showHidden() decides whether that column matters at
 * all.
 */
#include "app/gui/model/model_barcodefilter.h"

#include "app/gui/gui_application.h"
#include "app/gui/model/model_barcodegrid.h"

namespace qx {

namespace {

// Must stay the index of b.is_hidden in BarcodeGridModel's query and headers; if the columns there
// move, the filter would test another value.
constexpr int k_hiddenColumn = 6;

}  // namespace

FilteredBarcodeModel::FilteredBarcodeModel(QObject* parent) : FilterModel(parent)
{
    // The cast gives null when the running application is not a GUIApplication, and the proxy then
    // stays without a source model and has no rows.
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        setSourceModel(app->barcodeGridModel());
}

FilteredBarcodeModel::~FilteredBarcodeModel() = default;

// The current flag and the new value go to refilter() together, since nothing here assigns
// m_showHidden directly.
void FilteredBarcodeModel::showHidden(bool show) { refilter(m_showHidden, show); }

bool FilteredBarcodeModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // With m_showHidden set the source is not read at all. Otherwise a row whose column 6 is true
    // gives false || !true = false and is dropped; an empty value converts to false, so that row
    // stays.
    return m_showHidden || !sourceValue(sourceRow, k_hiddenColumn, sourceParent).toBool();
}

}  // namespace qx
