// The update checker held by the GUI application. Checking the appcast comes with its own work; until
// then start only records its arguments and logs.
#pragma once

#include <QDate>
#include <QObject>
#include <QString>

namespace qx {

// One appcast item.
struct UpdateInfo {
    QString version;
    QString title;
    QString notes;
    QString url;
    qint64 size = 0;
    QDate date;
};

class Updater : public QObject {
    Q_OBJECT
public:
    Updater();
    ~Updater() override;

    void setSkippedVersion(const QString& version) { m_skippedVersion = version; }
    // Logs "updater: starting, autoCheck=%d, appcast=%s"; no check runs yet.
    void start(bool autoCheck, const QString& publicKey, const QString& appcast);

signals:
    void updateAvailable(const qx::UpdateInfo& info);

private:
    QString m_skippedVersion;
    QString m_publicKey;
    QString m_appcast;
};

}  // namespace qx

Q_DECLARE_METATYPE(qx::UpdateInfo)
