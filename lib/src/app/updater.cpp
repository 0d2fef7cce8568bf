#include "app/updater.h"

#include "qx/core/log.h"

namespace qx {

Updater::Updater()
{
    qRegisterMetaType<qx::UpdateInfo>("qx::UpdateInfo");
}

Updater::~Updater() = default;

void Updater::start(bool autoCheck, const QString& publicKey, const QString& appcast)
{
    m_publicKey = publicKey;
    m_appcast = appcast;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: starting, autoCheck=%d, appcast=%s", autoCheck ? 1 : 0,
               appcast.toUtf8().constData());
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: update checks not available yet");
}

}  // namespace qx
