// The session options panel that drops down from the Session panel's options button: nine switches
// of the options record that govern how the session's numbers and text fields reset, whether the
// session name and unique tag follow the clipboard, and whether photo names may keep spaces. Several
// of them act on the camera side, so every change is applied at once. GUI thread only.
#pragma once

#include <QWidget>

namespace Ui {
class SessionOptionsWidget;
}

namespace qx {

class SessionOptionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit SessionOptionsWidget(QWidget* parent = nullptr);
    ~SessionOptionsWidget() override;

public slots:
    void populateOptions();
    void commitOptions();

private:
    Ui::SessionOptionsWidget* m_ui = nullptr;
};

}  // namespace qx
