/*
 * Finds, fetches and verifies a newer release of the program, with the network and file work done
 * on one worker thread. A caller's thread claims the busy flag in beginJob, startJob launches
 * threadMain, and that runs either a check or a download and turns the returned Outcome into a
 * signal. A check reads the appcast, compares versions and stores the offer in m_selected, which a
 * later download takes as its source. The settings, the offer and the installer path are shared
 * between threads under m_lock, while mode, busy and cancel are atomics. The installer path is set
 * after the signature has passed, and installAndQuit needs it.
 */
#include "app/updater.h"

#include "app/curlglobal.h"
#include "app/productinfo.h"
#include "app/productversion.h"
#include "app/restart.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

const char* k_userAgent = "Brennolt-Updater/1.0";

// The bytes live as long as the returned object: used directly in a log call they last until the
// end of that statement, but a pointer that is needed longer needs a named QByteArray, as in
// fetchAppcast.
QByteArray utf8(const QString& text)
{
    return text.toUtf8();
}

// Major and minor of a version text; a text that does not parse counts as 0.0.
ProductVersion parse_version(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    string_t s = string_make_n(bytes.constData(), uint64_t(bytes.size()));
    ProductVersion v;
    if (!v.parse(&s)) {
        v.m_major = 0;
        v.m_minor = 0;
    }
    string_free(&s);
    return v;
}

// Compares as numbers, major first: 4.10 is newer than 4.9, and 5.0 is newer than 4.10. Equal
// pairs are not newer, so versions that differ past the minor number count as the same.
bool newer(const ProductVersion& a, const ProductVersion& than)
{
    return a.m_major != than.m_major ? a.m_major > than.m_major : a.m_minor > than.m_minor;
}

// libcurl write callback for a transfer kept in memory. Returning the full block size tells
// libcurl to go on; any other count would end the transfer with an error.
size_t append_block(char* data, size_t size, size_t count, void* user)
{
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

// libcurl write callback for a transfer to disk; user points to the open descriptor. write may
// take less than it is given, so the loop goes on from done: of 16384 bytes, a first write of
// 10000 leaves 6384 for the next.
size_t write_block(char* data, size_t size, size_t count, void* user)
{
    const int fd = *static_cast<int*>(user);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = ::write(fd, data + done, total - done);
        // A signal interrupted the call before anything was written; the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;  // libcurl ends the transfer with its write error
        done += size_t(n);
    }
    return total;
}

// The element's text; a child element fails the whole read.
QString element_text(QXmlStreamReader& xml)
{
    return xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
}

// The download folder exists as a directory of this user that nobody else can enter. An existing
// symlink or foreign folder is refused: following it would hand the package to whoever made it.
bool make_private_folder(const QString& folder, QString& error)
{
    const QByteArray path = QFile::encodeName(folder);
    // mkpath makes the parent folders but not the last one, which is left to mkdir so that it has
    // mode 0700 from the moment it exists. If the parents could not be made, mkdir fails and its
    // errno becomes the error.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    struct stat st;
    // lstat describes a symlink itself instead of its target, so a link fails the S_ISDIR test
    // below even when it points to a directory.
    if (::lstat(path.constData(), &st) != 0) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        error = QStringLiteral("download folder is not a private folder: %1").arg(folder);
        return false;
    }
    // A folder of this user with wider rights is narrowed rather than refused: 0755 differs from
    // 0700 and is changed.
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    return true;
}

// What the progress callback needs. It lives on the stack of fetchToFile, which is enough because
// curl_easy_perform returns only when the transfer is over.
struct ProgressData {
    Updater* updater;
    std::atomic<uint8_t>* cancel;
};

}  // namespace

// Fills items in feed order, which runCheck relies on. An item is kept if it has both a download
// URL and a version. The result is all or nothing: malformed XML drops the items already read, and
// a well-formed feed without a usable item is also a failure.
bool parse_appcast(const QByteArray& data, QList<UpdateInfo>& items, QString& error)
{
    items.clear();
    static const QRegularExpression versionInTitle(QStringLiteral("(\\d+\\.\\d+(?:\\.\\d+)?)"));
    QXmlStreamReader xml(data);
    bool inItem = false;
    UpdateInfo item;
    QString title;
    QString description;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            // The view refers to the reader's current token, so it must not be used once
            // element_text has moved the reader on.
            const QStringView name = xml.name();
            if (name == QLatin1String("item")) {
                inItem = true;
                item = UpdateInfo();
                title.clear();
                description.clear();
            } else if (!inItem) {
                // Elements outside an item are passed over, so the channel's own title cannot be
                // taken for a release title.
                continue;
            } else if (name == QLatin1String("title")) {
                title = element_text(xml);
            } else if (name == QLatin1String("description")) {
                description = element_text(xml);
            } else if (name == QLatin1String("pubDate")) {
                // A date that does not parse gives an invalid QDate; the item stays, and runCheck
                // leaves the date out of its heading.
                item.date = QDateTime::fromString(element_text(xml).trimmed(), Qt::RFC2822Date).date();
            } else if (name == QLatin1String("enclosure")) {
                const QXmlStreamAttributes attributes = xml.attributes();
                // A further enclosure in the same item replaces the URL and length of the one
                // before it.
                item.url.clear();
                item.length = 0;
                for (const QXmlStreamAttribute& a : attributes) {
                    if (a.name() == QLatin1String("url") && item.url.isEmpty())
                        item.url = a.value().toString();
                    else if (a.name() == QLatin1String("length") && item.length == 0)
                        item.length = a.value().toLongLong();
                }
                // name() is the local name without its namespace prefix, so prefixed attributes
                // match too. If both version attributes are present, the one written later in the
                // element wins.
                for (const QXmlStreamAttribute& a : attributes) {
                    if (a.name() == QLatin1String("version") || a.name() == QLatin1String("shortVersionString"))
                        item.version = a.value().toString();
                    else if (a.name() == QLatin1String("dsaSignature"))
                        item.dsaSignature = a.value().toString();
                }
            }
        } else if (xml.isEndElement() && inItem && xml.name() == QLatin1String("item")) {
            inItem = false;
            // Fallback for feeds that give the version in the title alone: "Release 4.12.3 is out"
            // yields 4.12.3, and "Release 4 is out" yields nothing, which drops the item.
            if (item.version.isEmpty() && !title.isEmpty()) {
                const QRegularExpressionMatch m = versionInTitle.match(title);
                if (m.hasMatch())
                    item.version = m.captured(1);
            }
            item.releaseNotes = description;
            if (!item.url.isEmpty() && !item.version.isEmpty())
                items.append(item);
        }
    }
    if (xml.hasError()) {
        error = xml.errorString();
        items.clear();
        return false;
    }
    if (items.isEmpty()) {
        error = QStringLiteral("no usable <item> found in appcast");
        return false;
    }
    return true;
}

// updateAvailable carries an UpdateInfo out of the worker thread, and Qt needs the type registered
// to queue it to a receiver in another thread. The exchange lets the first instance alone do the
// registration.
Updater::Updater()
{
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true))
        qRegisterMetaType<qx::UpdateInfo>("qx::UpdateInfo");
    thread_init(m_thread);
}

// The worker uses this object through a plain pointer, so it has to be joined before the members
// go away. Setting the cancel flag first makes a running download stop at its next progress call
// instead of being waited for to its end.
Updater::~Updater()
{
    m_cancel.store(1);
    thread_join(m_thread, 0, TIMEUNIT_Forever);
    m_cancel.store(0);
    thread_free(m_thread);
}

// The settings are stored before the check starts, because the worker reads the URL from the
// members. With an empty URL no automatic check is made.
void Updater::start(bool autoCheck, const QString& publicKey, const QString& appcastUrl)
{
    {
        QMutexLocker lock(&m_lock);
        m_publicKey = publicKey;
        m_appcastUrl = appcastUrl;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: starting, autoCheck=%d, appcast=%s", autoCheck ? 1 : 0,
               utf8(appcastUrl).constData());
    if (autoCheck && !appcastUrl.isEmpty())
        check();
}

void Updater::setSkippedVersion(const QString& version)
{
    QMutexLocker lock(&m_lock);
    m_skippedVersion = version;
}

void Updater::setDownloadFolder(const QString& folder)
{
    QMutexLocker lock(&m_lock);
    m_downloadFolder = folder;
}

// Without a configured folder this is "updates" below the data directory. If there is no data
// directory either, "./updates" is cleaned to "updates", relative to the working directory.
QString Updater::downloadFolder() const
{
    QMutexLocker lock(&m_lock);
    if (!m_downloadFolder.isEmpty())
        return m_downloadFolder;
    const string_t* data = context_data_dir();
    return QDir::cleanPath(QString::fromUtf8(data ? string_cstr(data) : ".") + QStringLiteral("/updates"));
}

QString Updater::installerPath() const
{
    QMutexLocker lock(&m_lock);
    return m_installerPath;
}

// Claims the updater for one job. The exchange tests and sets the flag in one step, so of two
// simultaneous callers one gets true. After true the flag stays set, and startJob must follow: it
// either launches the thread that clears the flag or clears it itself.
bool Updater::beginJob(const char* busyLog)
{
    if (m_busy.exchange(1)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "%s", busyLog);
        return false;
    }
    // The previous job has ended already (it cleared the flag last): this only reaps its thread.
    thread_join(m_thread, 0, TIMEUNIT_Forever);
    // Cleared after the join, so a cancel request meant for the previous job does not stop the new
    // one.
    m_cancel.store(0);
    return true;
}

// The checking signal is sent once the job is claimed; a call that is ignored as busy emits
// nothing.
void Updater::check()
{
    if (!beginJob("updater: check ignored (busy)"))
        return;
    emit checking();
    startJob(1, tr("Could not fetch update information: %1"));
}

void Updater::download()
{
    {
        QMutexLocker lock(&m_lock);
        if (m_selected.url.isEmpty()) {
            // The lock is released before the signal: a directly connected slot runs inside the
            // emit and may call a method that takes m_lock again.
            lock.unlock();
            emit error(tr("No update is currently selected for download."));
            return;
        }
    }
    if (!beginJob("updater: download ignored (busy)"))
        return;
    startJob(2, tr("Could not download update: %1"));
}

// Mode 1 is a check and 2 a download. The mode is stored before the thread starts because
// threadMain reads it first. failureFrame is the translated message whose %1 receives the reason.
void Updater::startJob(int mode, const QString& failureFrame)
{
    m_mode.store(mode);
    thread_start(m_thread, "qx updater", &Updater::threadMain, this);
    // A started thread keeps its state until the next job joins it. thread_is_running would be racy
    // here: a job that fails at once (a refused download folder) may have ended already.
    if (!m_thread.impl) {
        // Both values are reset before the error signal, so its receiver can start another job at
        // once.
        m_mode.store(0);
        m_busy.store(0);
        emit error(failureFrame.arg(QStringLiteral("no worker thread")));
    }
}

// Sets a flag and returns without waiting. A running download sees it in progress(), removes its
// file and ends with the error signal.
void Updater::cancel()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: cancel requested");
    m_cancel.store(1);
}

// Hands over the path of the verified package and asks the application to quit. "requestQuit" is
// looked up by name at run time, so renaming that method on the application object would break
// this call without a compile error.
void Updater::installAndQuit()
{
    const QString path = installerPath();
    if (path.isEmpty()) {
        emit error(tr("No installer has been downloaded."));
        return;
    }
    const QByteArray bytes = utf8(path);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: scheduling installer at exit: %s", bytes.constData());
    string_t s = string_make_n(bytes.constData(), uint64_t(bytes.size()));
    installer_set_path(&s);
    string_free(&s);
    // Queued, so that the button's handler finishes before the window closes.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "requestQuit", Qt::QueuedConnection);
}

// Thread entry. Exactly one of the two jobs runs, and its result leaves through emitOutcome, on
// this worker thread.
void Updater::threadMain(void* data)
{
    Updater* self = static_cast<Updater*>(data);
    Outcome outcome;
    if (self->m_mode.load() == 1) {
        outcome = self->runCheck();
    } else {
        // Only a check replaces the offer, and no check runs while this job does.
        UpdateInfo selected;
        {
            QMutexLocker lock(&self->m_lock);
            selected = self->m_selected;
        }
        outcome = self->runDownload(selected);
    }
    // Reset while the updater still counts as busy. After the busy flag is cleared another caller
    // may store its own mode, which a later reset would overwrite.
    self->m_mode.store(0);
    // Idle before the final signal: its receiver may start the next job straight away.
    self->m_busy.store(0);
    self->emitOutcome(outcome);
}

// Sends one signal per finished job. The failure paths of runCheck and runDownload set the text
// alone and leave kind at its initial value, so that initial value decides which signal a failure
// sends.
void Updater::emitOutcome(const Outcome& outcome)
{
    switch (outcome.kind) {
    case Outcome::NoUpdate:
        emit noUpdateAvailable();
        break;
    case Outcome::Available:
        emit updateAvailable(outcome.info);
        break;
    case Outcome::Complete:
        emit downloadComplete(outcome.text);
        break;
    case Outcome::Failed:
        emit error(outcome.text);
        break;
    }
}

// Fetches and parses the feed, then judges its first item against the running version. The feed
// therefore has to list the newest release first. A check that fails or finds nothing leaves
// m_selected as it was.
Updater::Outcome Updater::runCheck()
{
    Outcome outcome;
    QString appcastUrl;
    {
        QMutexLocker lock(&m_lock);
        appcastUrl = m_appcastUrl;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: fetching appcast %s", utf8(appcastUrl).constData());
    QByteArray data;
    QString failure;
    if (!fetchAppcast(appcastUrl, data, failure)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "updater: appcast fetch failed: %s", utf8(failure).constData());
        outcome.text = tr("Could not fetch update information: %1").arg(failure);
        return outcome;
    }
    QList<UpdateInfo> items;
    if (!parse_appcast(data, items, failure)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "updater: appcast parse failed: %s", utf8(failure).constData());
        outcome.text = tr("Could not read update information: %1").arg(failure);
        return outcome;
    }

    const UpdateInfo& candidate = items.first();
    const productinfo_t* info = productinfo_get();
    // Without product info the empty text counts as 0.0, so a release above 0.0 is then seen as
    // newer.
    const ProductVersion current = parse_version(info ? QString::fromUtf8(string_cstr(&info->version)) : QString());
    const ProductVersion latest = parse_version(candidate.version);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: current=v%d.%d, latest=v%d.%d", current.m_major,
               current.m_minor, latest.m_major, latest.m_minor);
    if (!newer(latest, current)) {
        outcome.kind = Outcome::NoUpdate;
        return outcome;
    }
    QString skipped;
    {
        QMutexLocker lock(&m_lock);
        skipped = m_skippedVersion;
    }
    // The skipped version is compared as text, not as numbers: skipping "4.3" does not skip
    // "4.3.1". When the first item is skipped, older items are not offered in its place.
    if (!skipped.isEmpty() && skipped == candidate.version) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: version %s previously skipped",
                   utf8(candidate.version).constData());
        outcome.kind = Outcome::NoUpdate;
        return outcome;
    }

    QString notes;
    // Collects the notes of the releases the user has missed, stopping at the first item that is
    // not newer. With 4.1 running and a feed of 4.3, 4.2, 4.1, 4.0, the notes of 4.3 and 4.2 are
    // joined.
    for (const UpdateInfo& item : items) {
        if (!newer(parse_version(item.version), current))
            break;
        if (!notes.isEmpty())
            notes += QStringLiteral("<hr>");
        QString heading = QStringLiteral("v%1").arg(item.version);
        // Month names in English, whatever the user's locale: the notes themselves are English.
        if (item.date.isValid())
            heading += QStringLiteral(" &mdash; %1").arg(QLocale::c().toString(item.date, QStringLiteral("d MMMM yyyy")));
        notes += QStringLiteral("<h3>%1</h3>").arg(heading);
        notes += item.releaseNotes;
    }
    outcome.kind = Outcome::Available;
    outcome.info = candidate;
    outcome.info.releaseNotes = notes;
    {
        // Stored before updateAvailable is emitted, so a receiver may call download() straight
        // from its handler.
        QMutexLocker lock(&m_lock);
        m_selected = outcome.info;
    }
    return outcome;
}

// Reads the whole feed into data and blocks until done. True means that the transfer succeeded and
// the final status was 200.
bool Updater::fetchAppcast(const QString& appcastUrl, QByteArray& data, QString& error)
{
    curl_global_once();
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = QStringLiteral("curl_easy_init failed");
        return false;
    }
    const QByteArray url = utf8(appcastUrl);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Limits the whole transfer to 30 seconds, and with it the time a join waits for the request.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_block);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, k_userAgent);
    const CURLcode rc = curl_easy_perform(curl);
    bool ok = false;
    if (rc != CURLE_OK) {
        error = QString::fromUtf8(curl_easy_strerror(rc));
    } else {
        // libcurl reports success for an error page as well, so the status has to be checked
        // separately. With redirects followed, it is the status of the last response.
        // CURLINFO_RESPONSE_CODE writes a long, so the type must stay.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ok = status == 200;
        if (!ok)
            error = QStringLiteral("HTTP %1").arg(status);
    }
    curl_easy_cleanup(curl);
    return ok;
}

// Derives a plain local file name from the URL's path; the query plays no part. A path of
// /dl/My%20App-4.2.run is decoded, cut after its last slash to "My App-4.2.run" and filtered to
// "MyApp-4.2.run". Without a slash lastIndexOf gives -1, and the cut at 0 keeps the whole text.
QString Updater::updateFileName(const QString& url)
{
    const QString path = QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    QString name;
    for (const QChar c : last) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_'))
            name += c;
    }
    // "." and ".." would name the folder itself or its parent.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("update.bin");
    return name;
}

// Prepares the folder, fetches the package and checks its signature, in that order; a failed step
// ends the job. The file is removed after a failed fetch or check, and the path is published in
// m_installerPath after both have passed.
Updater::Outcome Updater::runDownload(const UpdateInfo& update)
{
    Outcome outcome;
    const QString folder = downloadFolder();
    const QString path = folder + QLatin1Char('/') + updateFileName(update.url);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: downloading %s -> %s", utf8(update.url).constData(),
               utf8(path).constData());
    QString failure;
    const bool fetched = make_private_folder(folder, failure) && fetchToFile(update.url, path, failure);
    if (!fetched) {
        // A cancelled download takes the same way out as a failed one; the flag changes just the
        // log entry here, and fetchToFile has already put the cancel text in failure.
        if (m_cancel.load())
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updater: download cancelled");
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "updater: download failed: %s", utf8(failure).constData());
        ::unlink(QFile::encodeName(path).constData());
        outcome.text = tr("Could not download update: %1").arg(failure);
        return outcome;
    }
    if (!verifySignature(path, update.dsaSignature, failure)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "updater: signature verification failed: %s",
                   utf8(failure).constData());
        ::unlink(QFile::encodeName(path).constData());
        outcome.text = tr("Update signature could not be verified: %1").arg(failure);
        return outcome;
    }
    {
        QMutexLocker lock(&m_lock);
        m_installerPath = path;
    }
    outcome.kind = Outcome::Complete;
    outcome.text = path;
    return outcome;
}

// libcurl calls this during the transfer, on the worker thread. A nonzero result makes
// curl_easy_perform return with an error, which is how a cancel takes effect. libcurl passes the
// total before the received count, while the signal takes received first; the total is 0 as long
// as the size is unknown.
int Updater::progress(void* data, long long total, long long received, long long, long long)
{
    ProgressData* p = static_cast<ProgressData*>(data);
    if (p->cancel->load())
        return 1;
    emit p->updater->downloadProgress(qlonglong(received), qlonglong(total));
    return 0;
}

bool Updater::fetchToFile(const QString& url, const QString& path, QString& error)
{
    // A fresh file that nobody else made: an old one (or a symlink in its place) is removed first, and
    // O_EXCL | O_NOFOLLOW refuse anything that appears at the name meanwhile.
    const QByteArray local = QFile::encodeName(path);
    // A missing file is the normal case and no error. Any other failure would leave the name
    // taken, and the exclusive open below would fail.
    if (::unlink(local.constData()) != 0 && errno != ENOENT) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    curl_global_once();
    CURL* curl = curl_easy_init();
    if (!curl) {
        ::close(fd);
        error = QStringLiteral("curl_easy_init failed");
        return false;
    }
    const QByteArray address = utf8(url);
    ProgressData progressData{this, &m_cancel};
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_block);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Updater::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progressData);
    // libcurl leaves progress reporting off by default; without this line progress() would not be
    // called and a cancel would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, k_userAgent);
    // A stalled server would otherwise keep the updater busy, and every later check ignored, until
    // the program restarts.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    // The transfer is ended when it stays below 1024 bytes per second for this many seconds. There
    // is no limit on the total time, so a large package on a slow but steady line can finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(m_stallSeconds.load()));
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        error = m_cancel.load() ? tr("Cancelled.") : QString::fromUtf8(curl_easy_strerror(rc));
    curl_easy_cleanup(curl);
    // Some file systems report a failed write only on close, so a close error fails a transfer
    // that looked complete. After a failed transfer the earlier error text is kept.
    if (::close(fd) != 0 && rc == CURLE_OK) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    return rc == CURLE_OK;
}

// Checks the file against the base64 signature from the appcast, with the configured PEM public
// key. The signature covers a double hash: the file's SHA-1 digest, 20 raw bytes, is itself the
// message that is hashed with SHA-1 and verified. A missing key or signature is a failure, not a
// reason to skip the check.
bool Updater::verifySignature(const QString& path, const QString& signature, QString& error)
{
    QByteArray key;
    {
        QMutexLocker lock(&m_lock);
        key = utf8(m_publicKey);
    }
    if (key.isEmpty()) {
        error = QStringLiteral("no public key configured");
        return false;
    }
    if (signature.isEmpty()) {
        error = QStringLiteral("appcast did not include a signature");
        return false;
    }
    // The BIO reads directly from the bytes of key without copying them, so key must not change or
    // go away before BIO_free.
    BIO* bio = BIO_new_mem_buf(key.constData(), int(key.size()));
    if (!bio) {
        error = QStringLiteral("BIO_new_mem_buf failed");
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    BIO_free(bio);
    if (!pkey) {
        error = QStringLiteral("PEM_read_bio_PUBKEY failed");
        return false;
    }
    // fromBase64 skips characters outside its alphabet, so the empty test catches text from which
    // nothing can be decoded; other damage shows up as a mismatch in the final step.
    const QByteArray sig = QByteArray::fromBase64(signature.toLatin1());
    if (sig.isEmpty()) {
        error = QStringLiteral("signature is not valid base64");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    // Reads the file through to its end in pieces, so the package need not fit in memory.
    if (!sha1.addData(&file)) {
        error = file.errorString();
        return false;
    }
    const QByteArray digest = sha1.result();
    using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) {
        error = QStringLiteral("EVP_MD_CTX_new failed");
        return false;
    }
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, pkey.get()) != 1) {
        error = QStringLiteral("EVP_DigestVerifyInit failed");
        return false;
    }
    if (EVP_DigestVerifyUpdate(ctx.get(), digest.constData(), size_t(digest.size())) != 1) {
        error = QStringLiteral("EVP_DigestVerifyUpdate failed");
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so the
    // test must be against 1 and not for a nonzero value.
    if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), size_t(sig.size())) != 1) {
        error = QStringLiteral("DSA signature mismatch");
        return false;
    }
    return true;
}

}  // namespace qx
