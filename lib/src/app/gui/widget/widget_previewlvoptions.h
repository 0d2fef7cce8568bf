// The Preview window's live-view overlay panel: overlay on or off, its transparency and brightness
// boost, and how long a new photo is shown. Changes are written into the options record at once; only
// the Preview window is told, the other panels keep what they show. GUI thread only.
#pragma once

#include "app/options.h"

#include <QWidget>

namespace Ui {
class PreviewLVOptionsWidget;
}

namespace qx {

class PreviewLVOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit PreviewLVOptionsWidget(QWidget* parent = nullptr);
    ~PreviewLVOptionsWidget() override;

    // The block of the options record this panel edits; null before the controller exists.
    Options::Preview* options() const;

signals:
    // The panel's options may have changed; the host refreshes its view.
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    Ui::PreviewLVOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
