#include "app/gui/qthelpers.h"

#include "app/restart.h"
#include "image/image.h"
#include "qx/core/log.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <cerrno>
#include <cstring>

QString qstring_from_string(const string_t& text)
{
    return QString::fromUtf8(string_cstr(&text), qsizetype(string_length(&text)));
}

void string_from_qstring(string_t& destination, const QString& text)
{
    if (text.isEmpty()) {
        string_clear(&destination);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    string_set_n(&destination, utf8.constData(), uint64_t(utf8.size()));
}

QString qstring_from_path(const dirpath_t& path)
{
    return qstring_from_string(dirpath_str(path));
}

QString qstring_from_filepath(const path_t& path)
{
    return qstring_from_string(path_str(path));
}

void path_from_qstring(dirpath_t& destination, const QString& text)
{
    dirpath_set(destination, text.toUtf8().constData());
}

void filepath_from_qstring(path_t& destination, const QString& text)
{
    if (text.isEmpty()) {
        path_clear(destination);
        return;
    }
    path_set(destination, text.toUtf8().constData());
}

QString icon_path(const char* name)
{
    if (!name)
        return QString();
    if (name[0] == ':')
        return QStringLiteral("icons") + QString::fromUtf8(name);
    return QString::fromUtf8(name);
}

void colour_from_qcolor(colour_t& destination, const QColor& colour)
{
    destination.red = float(colour.redF());
    destination.green = float(colour.greenF());
    destination.blue = float(colour.blueF());
    destination.alpha = float(colour.alphaF());
}

QColor qcolor_from_colour(const colour_t& colour)
{
    return QColor::fromRgbF(colour.red, colour.green, colour.blue, colour.alpha);
}

static std::function<void(const QString&, const QString&)>& test_opener()
{
    static std::function<void(const QString&, const QString&)> opener;
    return opener;
}

void shell_set_test_opener(std::function<void(const QString& target, const QString& program)> opener)
{
    test_opener() = std::move(opener);
}

void shell_open(const string_t& path)
{
    if (test_opener()) {
        test_opener()(qstring_from_string(path), QString());
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(qstring_from_string(path)));
}

void open_photo_folder(const dirpath_t& folder)
{
    shell_open(dirpath_str(folder));
}

// Started detached rather than through QProcess: Qt 6.4 runs no child set-up for a detached start,
// so a program started that way would keep this process's raised open files limit.
static bool shell_start(const string_t& program, const string_t* argument)
{
    char* argv[] = {const_cast<char*>(string_cstr(&program)),
                    argument ? const_cast<char*>(string_cstr(argument)) : nullptr, nullptr};
    const int err = spawn_detached(string_cstr(&program), argv, true);
    if (err != 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start program: %s: %s", string_cstr(&program),
                   std::strerror(err));
    return err == 0;
}

bool shell_execute(const string_t& path)
{
    return shell_start(path, nullptr);
}

void shell_edit(const string_t& path)
{
    shell_open(path);
}

bool shell_open_with(const string_t& file, const string_t& program)
{
    if (test_opener()) {
        test_opener()(qstring_from_string(file), qstring_from_string(program));
        return true;
    }
    return shell_start(program, &file);
}

namespace {

// Every scheme a label or the program opens: the error dialog links to a mail address.
const char* const k_opened_schemes[] = {"file", "http", "https", "mailto"};

// Qt would start the desktop's opener itself, with this process's raised open files limit, and so
// would every program the opener starts. This handler starts it the way the other programs are
// started. It takes every address QDesktopServices::openUrl is given, links in labels included.
class UrlOpener : public QObject {
    Q_OBJECT
public:
    explicit UrlOpener(QObject* parent) : QObject(parent)
    {
        for (const char* scheme : k_opened_schemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlOpener() override
    {
        for (const char* scheme : k_opened_schemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

public slots:
    void open(const QUrl& url)
    {
        const QByteArray address = url.toEncoded();
        char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(address.constData()), nullptr};
        const int err = spawn_detached("xdg-open", argv, true);
        if (err == ENOENT) {
            // No desktop opener: Qt knows other ways (a desktop's own opener, a browser). Called from
            // here, openUrl goes to them rather than back to this handler.
            QDesktopServices::openUrl(url);
        } else if (err != 0) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open: %s: %s", address.constData(),
                       std::strerror(err));
        }
    }
};

}  // namespace

void shell_install_url_opener(QObject* owner)
{
    new UrlOpener(owner);
}

bool url_is_web(const QString& address)
{
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool open_url(const QString& address)
{
    const QByteArray text = address.toUtf8();
    if (!url_is_web(address)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "not opening URL (only http and https): %s",
                   text.constData());
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "opening URL: %s", text.constData());
    QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
    return true;
}

bool open_url(const string_t& address)
{
    return open_url(qstring_from_string(address));
}

#include "qthelpers.moc"
