// The Dashboard window's option panel: whether photos are shown and how they are rotated. Changes are
// written into the options record at once (not saved, the change stamp stays) and every panel re-reads
// them. GUI thread only.
#pragma once

#include "app/options.h"

#include <QWidget>

namespace Ui {
class DashboardOptionsWidget;
}

namespace qx {

class DashboardOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit DashboardOptionsWidget(QWidget* parent = nullptr);
    ~DashboardOptionsWidget() override;

    // The block of the options record this panel edits; null before the controller exists.
    Options::Dashboard* options() const;

signals:
    // The panel's options may have changed; the host refreshes its view.
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    Ui::DashboardOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
