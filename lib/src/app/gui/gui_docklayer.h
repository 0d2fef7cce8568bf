// The dock layer of the main window: dock windows on QMainWindow's own docking, found by name, with
// named workspaces (saved window states) kept beside the window's layout.
//
// A dock's title is its object name: saved states, workspaces and the screenshot run find docks by it,
// so titles are identifiers and never translated. The central widget only fills the centre while the
// top area holds no dock; once a dock is there the top area is the centre.
#pragma once

#include <QByteArray>
#include <QDockWidget>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QMainWindow;
class QSettings;

namespace qx {

class DockWidget : public QDockWidget {
    Q_OBJECT
public:
    DockWidget(const QString& title, QWidget* parent);

    // Puts the content in as it is (no scroll area); the dock's minimum size follows the content's.
    void setContent(QWidget* content);
    // Shows the dock in its last place (true) or hides it (false), as its View entry does.
    void toggleView(bool open);
    // Makes the dock the current tab of its group, without changing whether it is shown.
    void setAsCurrentTab();
    // The current tab of its group, the floating window raised, and the focus in its content.
    void bringToFront();
    // Shown and not covered by another tab of its group.
    bool isInFront() const;
    // Where the keyboard goes when the dock is opened: the content's table or text view when it has
    // one (so the arrow keys move through it at once), else its drawn view, else the content when it
    // takes the focus itself, else its first control, else the content.
    QWidget* focusTarget() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Set while the View entry of a dock behind another tab is being triggered: that entry raises the
    // dock instead of closing it.
    bool m_raiseInsteadOfClose = false;
};

class DockManager : public QObject {
    Q_OBJECT
public:
    // The window's state version of saved layouts and workspaces.
    static constexpr int k_stateVersion = 0;

    explicit DockManager(QMainWindow* window);

    QMainWindow* window() const { return m_window; }
    // A new hidden dock titled `title`, a child of the window, not yet placed in any area.
    DockWidget* createDockWidget(const QString& title);
    DockWidget* findDockWidget(const QString& name) const;
    const QList<DockWidget*>& dockWidgets() const { return m_docks; }

    // Sets the widget that fills the centre while the top area is empty.
    void setCentralWidget(QWidget* widget);
    QWidget* centralWidget() const { return m_central; }

    // The window's layout with the window's size it was made for and its front docks' sizes then.
    QByteArray saveState() const;
    // False, and the layout unchanged, when the bytes are empty or not a saved layout. A layout made
    // for another window size comes back in proportion: the side columns and the bottom area keep
    // their share of the window, the top area takes the rest (as far as the docks' minimums allow).
    bool restoreState(const QByteArray& state);

    // Workspaces: named layouts. Adding under an existing name replaces that one.
    void addPerspective(const QString& name);
    bool openPerspective(const QString& name);
    void removePerspective(const QString& name);
    // In name order.
    QStringList perspectiveNames() const { return m_perspectives.keys(); }
    // In a group of their own of the settings; loading replaces the held set with the stored one.
    void savePerspectives(QSettings& settings) const;
    void loadPerspectives(QSettings& settings);

    // At close: floating docks go with the window.
    void hideManagerAndFloatingWidgets();

public slots:
    // The central widget shows exactly while no dock is shown in the top area.
    void updateCentralWidget();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The dock shown in front in `area` (not floating), or null.
    DockWidget* frontDock(Qt::DockWidgetArea area) const;
    // A window made taller or shorter gives the change to the top area, the bottom one keeping the
    // height it was given.
    void keepBottomHeight(int oldWindowHeight);
    // Moves the separator between the top and bottom areas until the bottom dock is `wanted` high, as
    // far as the top dock's group allows.
    void giveBottomHeight(DockWidget* top, DockWidget* bottom, int wanted);
    // Scales the sizes of a restored layout from the window size it was saved for to the window's.
    void fitRestoredLayout();
    QMainWindow* m_window;
    QWidget* m_central = nullptr;
    QList<DockWidget*> m_docks;
    QMap<QString, QByteArray> m_perspectives;
    // While the top area is the centre: the height of the bottom area's front dock as a drag, a
    // restored layout or a shown dock left it, and the window's height then (-1: none seen yet).
    bool m_topIsCentre = false;
    bool m_keeping = false;
    int m_bottomHeight = -1;
    int m_windowHeight = -1;
    // A restored layout's window size, until the window is shown at its size (invalid: none pending),
    // and the widths of the side columns' and the height of the bottom area's front docks then.
    QSize m_restoredFor;
    int m_restoredLeft = 0, m_restoredRight = 0, m_restoredBottom = 0;
};

// A dock's content widget for a window that is not there yet: a centred "<title>: not available yet".
QWidget* createPlaceholder(const QString& title, QWidget* parent);

}  // namespace qx
