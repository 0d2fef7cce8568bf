// The updater held by the GUI application: it reads the maker's appcast (an RSS feed whose items
// announce versions), offers a newer version with its release notes, downloads the package, verifies
// its DSA signature against the configured public key and schedules it to be opened once the
// program has quit.
//
// The appcast and the package come from the network and are untrusted: the appcast is read by
// parse_appcast alone (malformed XML fails the whole read), and a package is never handed on before
// verifySignature accepted every byte of it. Packages are written only into a folder of the data
// folder that no other user can enter, created afresh (O_EXCL | O_NOFOLLOW), so nobody can plant or
// swap the file between verification and the hand-over.
//
// Threads: the slots run on the GUI thread; jobs (one check or one download) run one at a time on the
// core thread "qx updater". m_busy is taken by an atomic exchange in check and download and cleared
// by the worker after its job, before the job's final signal, so a receiver of that signal can start
// the next job at once. m_lock guards the texts that both threads touch (the offer, the skipped
// version, the key, the addresses and the installer path).
#pragma once

#include "qx/core/thread.h"

#include <QDate>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

namespace qx {

// One appcast item.
struct UpdateInfo {
    QString version;
    // The item's description; in the offer sent with updateAvailable, the notes of every newer item.
    QString releaseNotes;
    QString url;
    // Base64 of the package's DSA signature; empty when the item has none.
    QString dsaSignature;
    // As announced; 0 when missing. Informative only.
    qint64 length = 0;
    QDate date;
};

// Reads the items of an appcast that have both a download address and a version, in document order.
// False with the reader's error text for malformed XML, or "no usable <item> found in appcast".
bool parse_appcast(const QByteArray& xml, QList<UpdateInfo>& items, QString& error);

class Updater : public QObject {
    Q_OBJECT
public:
    Updater();
    // Cancels a running download and waits for the worker.
    ~Updater() override;

    // Stores the key (PEM) and the appcast address, logs, and checks when autoCheck is set and the
    // address is not empty.
    void start(bool autoCheck, const QString& publicKey, const QString& appcastUrl);
    // An empty text clears it.
    void setSkippedVersion(const QString& version);

    // The private folder packages are downloaded into; by default "updates" in the data folder.
    void setDownloadFolder(const QString& folder);
    QString downloadFolder() const;
    // A download slower than 1 KB/s for this many seconds fails (60 by default).
    void setStallSeconds(int seconds) { m_stallSeconds = seconds; }
    // A check or download is running.
    bool isBusy() const { return m_busy.load() != 0; }
    // The verified package, empty before one.
    QString installerPath() const;

    // The package's file name from its address: the decoded last path segment with only letters,
    // digits, '-', '.' and '_' kept; "update.bin" when nothing is left.
    static QString updateFileName(const QString& url);

signals:
    void checking();
    void noUpdateAvailable();
    void updateAvailable(qx::UpdateInfo info);
    void downloadProgress(qlonglong received, qlonglong total);
    void downloadComplete(QString localPath);
    void error(QString message);

public slots:
    void check();
    void download();
    void cancel();
    void installAndQuit();

private:
    // What a job ends with, emitted after the busy flag is clear.
    struct Outcome {
        enum Kind { NoUpdate, Available, Complete, Failed } kind = Failed;
        UpdateInfo info;
        QString text;
    };

    static void threadMain(void* data);
    // Claims the worker for a job; false (after logging busyLog) when one runs.
    bool beginJob(const char* busyLog);
    // Runs the job (1 check, 2 download) on the worker; when no thread starts, the updater is idle
    // again and `error` tells it in the job's failure frame.
    void startJob(int mode, const QString& failureFrame);
    Outcome runCheck();
    Outcome runDownload(const UpdateInfo& update);
    bool fetchAppcast(const QString& appcastUrl, QByteArray& data, QString& error);
    bool fetchToFile(const QString& url, const QString& path, QString& error);
    bool verifySignature(const QString& path, const QString& signature, QString& error);
    void emitOutcome(const Outcome& outcome);
    static int progress(void* data, long long total, long long received, long long, long long);

    mutable QMutex m_lock;
    QString m_publicKey;
    QString m_appcastUrl;
    QString m_skippedVersion;
    QString m_downloadFolder;
    UpdateInfo m_selected;
    QString m_installerPath;
    std::atomic<uint8_t> m_cancel{0};
    std::atomic<uint8_t> m_busy{0};
    std::atomic<int32_t> m_mode{0};
    std::atomic<int> m_stallSeconds{60};
    thread_t m_thread;
};

}  // namespace qx

Q_DECLARE_METATYPE(qx::UpdateInfo)
