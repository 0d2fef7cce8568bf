#include "app/gui/gui_docklayer.h"

#include "app/gui/gpu/gpu_widget.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDataStream>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QSettings>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <array>

namespace qx {

namespace {
const char k_workspaceGroup[] = "workspaces";
// Before a saved layout: the window's width and height it was made for (older layouts have none).
const char k_sizeMarker[] = "qxsize1";

// The bar of the tab group `dock` is in, and its tab's index there; null when it is in no group. A tab
// group's bar is a child of the window that holds the group (the main window, or the floating window
// of a dragged group); its tabs carry the docks' titles, which are unique.
QTabBar* groupTabBar(const QDockWidget* dock, int* index)
{
    if (!dock->parentWidget())
        return nullptr;
    const QList<QTabBar*> bars = dock->parentWidget()->findChildren<QTabBar*>(QString(), Qt::FindDirectChildrenOnly);
    for (QTabBar* bar : bars) {
        if (bar->isHidden())
            continue;
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabText(i) == dock->windowTitle()) {
                *index = i;
                return bar;
            }
    }
    return nullptr;
}
}  // namespace

DockWidget::DockWidget(const QString& title, QWidget* parent) : QDockWidget(title, parent)
{
    setObjectName(title);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
    toggleViewAction()->setObjectName(title);
    // The View entry of a dock that is shown but covered by another tab brings it forward; only a dock
    // in front is closed by its entry. The entry unticks itself (toggled) before it closes the dock
    // (triggered), so the choice is made on the first and carried out in closeEvent.
    connect(toggleViewAction(), &QAction::toggled, this, [this](bool checked) {
        if (!checked && !isHidden() && !isInFront())
            m_raiseInsteadOfClose = true;
    });
    // Opened from the View menu, a dock that joins a tab group would otherwise come in as a background
    // tab and nothing visible would change: the chosen window comes to the front and takes the focus.
    connect(toggleViewAction(), &QAction::triggered, this, [this](bool checked) {
        m_raiseInsteadOfClose = false;
        if (checked)
            bringToFront();
    });
}

void DockWidget::closeEvent(QCloseEvent* event)
{
    if (m_raiseInsteadOfClose) {
        m_raiseInsteadOfClose = false;
        event->ignore();
        toggleViewAction()->setChecked(true);
        bringToFront();
        return;
    }
    QDockWidget::closeEvent(event);
}

bool DockWidget::isInFront() const
{
    if (isHidden())
        return false;
    if (isFloating())
        return true;
    int index = 0;
    const QTabBar* bar = groupTabBar(this, &index);
    return !bar || index == bar->currentIndex();
}

QWidget* DockWidget::focusTarget() const
{
    QWidget* content = widget();
    if (!content || content->focusProxy())
        return content;
    auto usable = [content](QWidget* w) {
        return w->isEnabled() && w->isVisibleTo(content) && (w->focusPolicy() & Qt::TabFocus);
    };
    // The window's main view first, whatever comes before it in the tab order: a window whose options
    // button took the keyboard would answer the arrow keys with nothing and Space with its menu. A
    // table or text view wins over a drawn view, so the Photos window's table is chosen before the
    // photo drawn beside it.
    const QList<QWidget*> children = content->findChildren<QWidget*>();
    for (QWidget* w : children) {
        if ((qobject_cast<QAbstractItemView*>(w) || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w)) &&
            usable(w))
            return w;
    }
    for (QWidget* w : children)
        if (qobject_cast<NanoVGWidget*>(w) && usable(w))
            return w;
    // A panel without a view: the panel itself when it takes the focus, else its first control.
    if (content->focusPolicy() != Qt::NoFocus)
        return content;
    for (QWidget* w = content->nextInFocusChain(); w && w != content; w = w->nextInFocusChain())
        if (content->isAncestorOf(w) && usable(w))
            return w;
    return content;
}

void DockWidget::bringToFront()
{
    setAsCurrentTab();
    if (isFloating()) {
        raise();
        activateWindow();
    }
    if (QWidget* target = focusTarget())
        target->setFocus(Qt::OtherFocusReason);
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
    m_window->installEventFilter(this);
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
    dock->installEventFilter(this);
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
    // While the top area is the centre, the central widget stays in the layout as a column of no
    // height, hidden but keeping its place: the window's layout sizes the column between the side
    // areas from the centre, and with no centre at all a drag of either side's separator gave that
    // column's width away (the top and bottom areas vanished) and every later layout pass took a
    // separator's width off it. With no height the top and bottom areas share the column's height.
    QSizePolicy policy = m_central->sizePolicy();
    policy.setRetainSizeWhenHidden(topUsed);
    m_central->setSizePolicy(policy);
    m_central->setMaximumHeight(topUsed ? 0 : QWIDGETSIZE_MAX);
    m_central->setVisible(!topUsed);
    m_topIsCentre = topUsed;
}

DockWidget* DockManager::frontDock(Qt::DockWidgetArea area) const
{
    for (DockWidget* dock : m_docks)
        if (dock->isInFront() && !dock->isFloating() && m_window->dockWidgetArea(dock) == area)
            return dock;
    return nullptr;
}

bool DockManager::eventFilter(QObject* watched, QEvent* event)
{
    // The window's layout has placed the docks by the time a filter sees the window's resize.
    if (watched == m_window && event->type() == QEvent::Show && m_restoredFor.isValid()) {
        // Laid out at its first size by now; the size the window is given on its way to the screen
        // (shrunk to fit it) is taken too, then later resizes keep the side columns as they are.
        fitRestoredLayout();
        QTimer::singleShot(0, this, [this] { m_restoredFor = QSize(); });
    }
    if (event->type() == QEvent::Resize) {
        if (watched == m_window) {
            const int old = static_cast<QResizeEvent*>(event)->oldSize().height();
            keepBottomHeight(old);
            if (m_restoredFor.isValid() && m_window->isVisible())
                fitRestoredLayout();
        } else if (!m_keeping && m_window->height() == m_windowHeight &&
                   watched == frontDock(Qt::BottomDockWidgetArea)) {
            // The window keeps its height: a drag, a restore or a shown dock sized the bottom area.
            m_bottomHeight = static_cast<QWidget*>(watched)->height();
        }
    }
    return QObject::eventFilter(watched, event);
}

void DockManager::keepBottomHeight(int oldWindowHeight)
{
    const int height = m_window->height();
    const bool sameWindow = oldWindowHeight >= 0 && oldWindowHeight == m_windowHeight;
    m_windowHeight = height;
    DockWidget* top = frontDock(Qt::TopDockWidgetArea);
    DockWidget* bottom = frontDock(Qt::BottomDockWidgetArea);
    if (!bottom)
        return;
    // The central widget that keeps the column has no height, and the window's layout then gives all
    // of a change of height to the bottom area: the Filmstrip grew with a maximised window and the
    // views above it stayed as they were. The change goes to the top area instead, as far as its
    // docks' minimum allows.
    if (m_topIsCentre && top && sameWindow && height != oldWindowHeight && m_bottomHeight > 0 &&
        m_window->isVisible())
        giveBottomHeight(top, bottom, m_bottomHeight);
    if (!sameWindow || !m_topIsCentre || !top)
        m_bottomHeight = bottom->height();
}

void DockManager::giveBottomHeight(DockWidget* top, DockWidget* bottom, int wanted)
{
    int topMinimum = 0;
    QList<QDockWidget*> group = m_window->tabifiedDockWidgets(top);
    group.append(top);
    for (const QDockWidget* member : group)
        if (!member->isHidden())
            topMinimum = std::max(topMinimum, member->minimumSizeHint().height());
    // A size given to an area is its whole height: its dock's, its tab bar's and what the layout
    // puts beside them. The tab bar is a first guess; what the layout made of the sizes asked says
    // how much the rest is, and what is left over is asked again.
    auto tabBarHeight = [](const DockWidget* dock) {
        int index = 0;
        const QTabBar* bar = groupTabBar(dock, &index);
        return bar ? bar->height() : 0;
    };
    int topBeside = tabBarHeight(top), bottomBeside = tabBarHeight(bottom);
    // A bottom dock (the Filmstrip) squeezed by a window too short for both gets the height it
    // was given back when the window is made taller again: the resizes made here are not the
    // user's and are not taken as the height to keep.
    m_keeping = true;
    for (int pass = 0; pass < 3; ++pass) {
        const int change = std::max(bottom->height() - wanted, topMinimum - top->height());
        if (change == 0)
            break;
        const int topSize = top->height() + topBeside + change;
        const int bottomSize = bottom->height() + bottomBeside - change;
        m_window->resizeDocks({top, bottom}, {topSize, bottomSize}, Qt::Vertical);
        m_window->layout()->activate();
        topBeside = topSize - top->height();
        bottomBeside = bottomSize - bottom->height();
    }
    m_keeping = false;
}

QByteArray DockManager::saveState() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.writeRawData(k_sizeMarker, sizeof k_sizeMarker);
    // A window not shown yet has not laid its docks out at its size: it gives no sizes (all 0), and
    // the layout comes back as the window's layout makes it.
    if (!m_window->isVisible()) {
        out << qint32(0) << qint32(0) << qint32(0) << qint32(0) << qint32(0);
        return bytes + m_window->saveState(k_stateVersion);
    }
    const DockWidget* left = frontDock(Qt::LeftDockWidgetArea);
    const DockWidget* right = frontDock(Qt::RightDockWidgetArea);
    const DockWidget* bottom = frontDock(Qt::BottomDockWidgetArea);
    out << qint32(m_window->width()) << qint32(m_window->height()) << qint32(left ? left->width() : 0)
        << qint32(right ? right->width() : 0) << qint32(bottom ? bottom->height() : 0);
    return bytes + m_window->saveState(k_stateVersion);
}

bool DockManager::restoreState(const QByteArray& state)
{
    if (state.isEmpty())
        return false;
    QSize savedFor;
    std::array<int, 3> sides{};
    QByteArray layout = state;
    if (state.startsWith(QByteArray(k_sizeMarker, sizeof k_sizeMarker))) {
        QDataStream in(state.mid(sizeof k_sizeMarker));
        qint32 width = 0, height = 0, left = 0, right = 0, bottom = 0;
        in >> width >> height >> left >> right >> bottom;
        if (in.status() != QDataStream::Ok)
            return false;
        savedFor = QSize(width, height);
        sides = {left, right, bottom};
        layout = state.mid(sizeof k_sizeMarker + 5 * sizeof(qint32));
    }
    const bool restored = m_window->restoreState(layout, k_stateVersion);
    updateCentralWidget();
    if (!restored)
        return false;
    m_restoredFor = savedFor.isValid() && !savedFor.isEmpty() ? savedFor : QSize();
    m_restoredLeft = sides[0];
    m_restoredRight = sides[1];
    m_restoredBottom = sides[2];
    if (m_restoredFor.isValid() && m_window->isVisible()) {
        // A workspace opened in a shown window: laid out at once, fitted at once.
        m_window->layout()->activate();
        fitRestoredLayout();
        m_restoredFor = QSize();
    }
    return restored;
}

void DockManager::fitRestoredLayout()
{
    DockWidget* left = frontDock(Qt::LeftDockWidgetArea);
    DockWidget* right = frontDock(Qt::RightDockWidgetArea);
    DockWidget* top = frontDock(Qt::TopDockWidgetArea);
    DockWidget* bottom = frontDock(Qt::BottomDockWidgetArea);
    // The window's layout keeps the side columns and the bottom area at the sizes saved and gives
    // the whole difference to the middle: on a narrower window the middle was squeezed to a sliver,
    // on a wider one the sides stayed narrow. Each side and the bottom keep their share instead.
    const QSize size = m_window->size();
    if (size == m_restoredFor)
        return;
    const double across = double(size.width()) / m_restoredFor.width();
    const double down = double(size.height()) / m_restoredFor.height();
    QList<QDockWidget*> columns;
    QList<int> widths;
    if (left && m_restoredLeft > 0) {
        columns.append(left);
        widths.append(std::max(1, int(m_restoredLeft * across + 0.5)));
    }
    if (right && m_restoredRight > 0) {
        columns.append(right);
        widths.append(std::max(1, int(m_restoredRight * across + 0.5)));
    }
    m_keeping = true;
    if (!columns.isEmpty())
        m_window->resizeDocks(columns, widths, Qt::Horizontal);
    m_window->layout()->activate();
    m_keeping = false;
    if (top && bottom && m_topIsCentre && m_restoredBottom > 0)
        giveBottomHeight(top, bottom, std::max(1, int(m_restoredBottom * down + 0.5)));
    if (bottom)
        m_bottomHeight = bottom->height();
    m_windowHeight = m_window->height();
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
