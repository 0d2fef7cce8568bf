// The Preview window's option panel: background and grid colours, automatic viewing of new photos,
// grid size and rotation. Changes are written into the options record at once (not saved, the change
// stamp stays) and every panel re-reads them. GUI thread only.
#pragma once

#include "app/options.h"

#include <QWidget>

namespace Ui {
class PreviewOptionsWidget;
}

namespace qx {

class PreviewOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit PreviewOptionsWidget(QWidget* parent = nullptr);
    ~PreviewOptionsWidget() override;

    // The block of the options record this panel edits; null before the controller exists.
    Options::Preview* options() const;

signals:
    // The panel's options may have changed; the host refreshes its view.
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();
    // The colour pickers and resets; only these write the two colours.
    void selectBackgroundColour();
    void selectGridColour();
    void resetBackgroundColour();
    void resetGridColour();

private:
    Ui::PreviewOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
