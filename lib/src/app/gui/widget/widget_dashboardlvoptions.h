// The Dashboard window's live-view overlay panel: overlay on or off, its transparency and brightness
// boost, and how long a new photo is shown. Changes are written into the options record at once and
// every panel re-reads them. GUI thread only.
#pragma once

#include "app/options.h"

#include <QWidget>

namespace Ui {
class DashboardLVOptionsWidget;
}

namespace qx {

class DashboardLVOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit DashboardLVOptionsWidget(QWidget* parent = nullptr);
    ~DashboardLVOptionsWidget() override;

    // The block of the options record this panel edits; null before the controller exists.
    Options::Dashboard* options() const;

signals:
    // The panel's options may have changed; the host refreshes its view.
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    Ui::DashboardLVOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
