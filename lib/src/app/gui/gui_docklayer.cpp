#include "app/gui/gui_docklayer.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>

namespace qx {

namespace {
const char k_workspaceGroup[] = "workspaces";
}

DockWidget::DockWidget(const QString& title, QWidget* parent) : QDockWidget(title, parent)
{
    setObjectName(title);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
    toggleViewAction()->setObjectName(title);
    // Opened from the View menu, a dock that joins a tab group would otherwise come in as a background
    // tab and nothing visible would change: the chosen window comes to the front and takes the focus.
    connect(toggleViewAction(), &QAction::triggered, this, [this](bool checked) {
        if (checked)
            bringToFront();
    });
}

void DockWidget::bringToFront()
{
    setAsCurrentTab();
    if (isFloating()) {
        raise();
        activateWindow();
    }
    if (QWidget* content = widget())
        content->setFocus(Qt::OtherFocusReason);
}

void DockWidget::setContent(QWidget* content)
{
    setWidget(content);
}

void DockWidget::toggleView(bool open)
{
    setVisible(open);
}

void DockWidget::setAsCurrentTab()
{
    // A tabified dock becomes its group's current tab when raised. QWidget::raise skips its notice
    // for a dock that is already the top child of a window not shown yet, so it is sent here as well.
    raise();
    QEvent order(QEvent::ZOrderChange);
    QCoreApplication::sendEvent(this, &order);
}

DockManager::DockManager(QMainWindow* window) : QObject(window), m_window(window)
{
    m_window->setDockOptions(QMainWindow::AllowTabbedDocks | QMainWindow::AllowNestedDocks |
                             QMainWindow::GroupedDragging);
    // The side areas run the full height: the top area between them is the centre.
    m_window->setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    m_window->setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    m_window->setCorner(Qt::TopRightCorner, Qt::RightDockWidgetArea);
    m_window->setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
}

DockWidget* DockManager::createDockWidget(const QString& title)
{
    DockWidget* dock = new DockWidget(title, m_window);
    dock->hide();
    m_docks.append(dock);
    // Queued: the layout has settled (area, floating, shown) by the time the centre is re-checked.
    connect(dock, &QDockWidget::visibilityChanged, this, &DockManager::updateCentralWidget, Qt::QueuedConnection);
    connect(dock, &QDockWidget::topLevelChanged, this, &DockManager::updateCentralWidget, Qt::QueuedConnection);
    connect(dock, &QDockWidget::dockLocationChanged, this, &DockManager::updateCentralWidget,
            Qt::QueuedConnection);
    return dock;
}

DockWidget* DockManager::findDockWidget(const QString& name) const
{
    for (DockWidget* dock : m_docks)
        if (dock->objectName() == name)
            return dock;
    return nullptr;
}

void DockManager::setCentralWidget(QWidget* widget)
{
    m_central = widget;
    m_window->setCentralWidget(widget);
    updateCentralWidget();
}

void DockManager::updateCentralWidget()
{
    if (!m_central)
        return;
    bool topUsed = false;
    for (DockWidget* dock : m_docks)
        if (!dock->isHidden() && !dock->isFloating() && m_window->dockWidgetArea(dock) == Qt::TopDockWidgetArea)
            topUsed = true;
    // A hidden central widget takes no room: the top area's docks then fill the centre.
    m_central->setVisible(!topUsed);
}

QByteArray DockManager::saveState() const
{
    return m_window->saveState(k_stateVersion);
}

bool DockManager::restoreState(const QByteArray& state)
{
    if (state.isEmpty())
        return false;
    const bool restored = m_window->restoreState(state, k_stateVersion);
    updateCentralWidget();
    return restored;
}

void DockManager::addPerspective(const QString& name)
{
    m_perspectives.insert(name, saveState());
}

bool DockManager::openPerspective(const QString& name)
{
    const auto found = m_perspectives.constFind(name);
    return found != m_perspectives.constEnd() && restoreState(found.value());
}

void DockManager::removePerspective(const QString& name)
{
    m_perspectives.remove(name);
}

void DockManager::savePerspectives(QSettings& settings) const
{
    // An array rather than one key per name: any name, slashes included, is stored as it is.
    settings.remove(k_workspaceGroup);
    settings.beginWriteArray(k_workspaceGroup, int(m_perspectives.size()));
    int index = 0;
    for (auto it = m_perspectives.constBegin(); it != m_perspectives.constEnd(); ++it, ++index) {
        settings.setArrayIndex(index);
        settings.setValue("name", it.key());
        settings.setValue("state", it.value());
    }
    settings.endArray();
}

void DockManager::loadPerspectives(QSettings& settings)
{
    m_perspectives.clear();
    const int count = settings.beginReadArray(k_workspaceGroup);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        const QString name = settings.value("name").toString();
        const QByteArray state = settings.value("state").toByteArray();
        if (!name.isEmpty() && !state.isEmpty())
            m_perspectives.insert(name, state);
    }
    settings.endArray();
}

void DockManager::hideManagerAndFloatingWidgets()
{
    for (DockWidget* dock : m_docks)
        if (dock->isFloating() && dock->isVisible())
            dock->hide();
}

QWidget* createPlaceholder(const QString& title, QWidget* parent)
{
    QLabel* label = new QLabel(QObject::tr("%1: not available yet").arg(title), parent);
    label->setObjectName("placeholder");
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumSize(160, 90);
    label->setFocusPolicy(Qt::StrongFocus);
    return label;
}

}  // namespace qx
