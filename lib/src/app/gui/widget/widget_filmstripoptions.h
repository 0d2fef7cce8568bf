// The Filmstrip window's option panel: layout mode, thumbnail size, details and rotation. Changes are
// written into the options record at once (not saved, the change stamp stays) and every panel re-reads
// them. GUI thread only.
#pragma once

#include "app/options.h"

#include <QWidget>

namespace Ui {
class FilmstripOptionsWidget;
}

namespace qx {

class FilmstripOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit FilmstripOptionsWidget(QWidget* parent = nullptr);
    ~FilmstripOptionsWidget() override;

    // The block of the options record this panel edits; null before the controller exists.
    Options::Filmstrip* options() const;

signals:
    // The panel's options may have changed; the host refreshes its view.
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    Ui::FilmstripOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
