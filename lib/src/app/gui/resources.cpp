/*
 * Keeps one heap-allocated pixmap and one icon per entry of a macro list, which is expanded once
 * to load them and once to free them.
 */
#include "app/gui/resources.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qx {

Resources::~Resources()
{
    release();
}

void Resources::load()
{
// Each old object is deleted before its replacement is made, so load can run again.
#define QX_RESOURCE_LOAD(name, file)                                   \
    {                                                                  \
        const QString path = QStringLiteral(":/icons/v4/" file);      \
        delete m_##name##Pixmap;                                       \
        m_##name##Pixmap = new QPixmap(path);                          \
        delete m_##name##Icon;                                         \
        m_##name##Icon = new QIcon(path);                              \
    }
    QX_RESOURCE_ENTRIES(QX_RESOURCE_LOAD)
#undef QX_RESOURCE_LOAD
}

void Resources::release()
{
// Nulling the pointers lets release run twice, as when the destructor follows an explicit call.
#define QX_RESOURCE_RELEASE(name, file) \
    delete m_##name##Pixmap;            \
    m_##name##Pixmap = nullptr;         \
    delete m_##name##Icon;              \
    m_##name##Icon = nullptr;
    QX_RESOURCE_ENTRIES(QX_RESOURCE_RELEASE)
#undef QX_RESOURCE_RELEASE
}

}  // namespace qx
