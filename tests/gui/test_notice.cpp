// The notice against a loopback HTTP server: what the download does to the cache for the next start,
// the translations, the date window and when the notice is due, and cancelling a stalled download.
#include "app/notice.h"
#include "app/options.h"
#include "app/productinfo.h"

#include "support/logcapture.h"
#include "support/loopback.h"

#include "qx/core/context.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

using qxtest::LoopbackServer;

const QByteArray k_bom = "\xEF\xBB\xBF";

class NoticeTest : public qxtest::LoopbackTest {
protected:
    void SetUp() override
    {
        LoopbackTest::SetUp();
        m_cache = m_dir.filePath("quillary6_notice.json").toStdString();
    }

    QByteArray cache() const
    {
        QFile f(QString::fromStdString(m_cache));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }
    void setCache(const QByteArray& text) const
    {
        QFile f(QString::fromStdString(m_cache));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // Starts the notice from the cache and lets its download run to its end. The bound (a minute) only
    // guards against a hang, and a hang is a fatal failure: callers wrap this in ASSERT_NO_FATAL_FAILURE
    // so that the rows after it do not each wait out the bound too.
    void startAndFinish(qx::Notice& notice, const QString& path)
    {
        notice.start(m_server->url(path).toUtf8().constData(), m_cache.c_str());
        QElapsedTimer timer;
        timer.start();
        while (notice.isFetching() && timer.elapsed() < 60000)
            usleep(10000);
        const bool ended = !notice.isFetching();
        notice.stop();
        ASSERT_TRUE(ended) << "the download did not end";
    }

    std::string m_cache;
};

TEST_F(NoticeTest, DownloadReplacesOrDeletesTheCacheForTheNextStart)
{
    const QByteArray oldDoc = k_bom + R"({"id":"old","title":"Old","message":"Old text"})";
    const QByteArray newDoc = R"({"id":"new","title":"New","message":"New text","menu_text":"News"})";
    m_server->put("appnotice.json", newDoc);
    m_server->put("broken.json", "{not json");
    struct Case {
        const char* name;
        QString path;
        QByteArray cacheAfter;
        const char* log;
    } cases[] = {
        {"200 caches the text with a BOM", "appnotice.json", k_bom + newDoc, nullptr},
        {"404 deletes the cache", "status/404/appnotice.json", "(none)", "no notices published"},
        {"410 deletes the cache", "status/410/appnotice.json", "(none)", "no notices published"},
        {"500 keeps it", "status/500/appnotice.json", oldDoc, "unable to check for notices: http 500"},
        {"broken JSON keeps it", "broken.json", oldDoc, "unable to read downloaded notice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setCache(oldDoc);
        qxtest::LogLines log;
        qx::Notice notice;
        ASSERT_NO_FATAL_FAILURE(startAndFinish(notice, c.path));
        EXPECT_EQ(cache(), c.cacheAfter);
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1);
        }
        // This run keeps the notice it read at start.
        EXPECT_STREQ(notice.id().c_str(), "old");
        EXPECT_EQ(log.count("notice found: old"), 1);
    }

    // The next start shows the downloaded notice.
    setCache(k_bom + newDoc);
    qx::Notice next;
    ASSERT_NO_FATAL_FAILURE(startAndFinish(next, "status/500/x"));
    EXPECT_TRUE(next.isValid());
    EXPECT_STREQ(next.title().c_str(), "New");
    EXPECT_STREQ(next.menuText().c_str(), "News");
}

TEST_F(NoticeTest, TranslationsAndRequiredMembers)
{
    struct Case {
        const char* name;
        QByteArray doc;
        const char* language;
        bool valid;
        const char* title;
        const char* message;
    } cases[] = {
        {"a region falls back to its language",
         R"({"id":"1","title":"T","message":"M","translations":{"pt":{"title":"Tp","message":"Mp"}}})", "pt_BR",
         true, "Tp", "Mp"},
        {"a language does not take a region's texts",
         R"({"id":"1","title":"T","message":"M","translations":{"pt_BR":{"title":"Tb"}}})", "pt", true, "T", "M"},
        {"the exact name first",
         R"({"id":"1","title":"T","message":"M","translations":{"pt":{"title":"Tp"},"pt_BR":{"title":"Tb"}}})",
         "pt_BR", true, "Tb", "M"},
        {"an empty translated title keeps the base",
         R"({"id":"1","title":"T","message":"M","translations":{"de":{"title":"","message":"Md"}}})", "de", true, "T",
         "Md"},
        {"a title that is not a string does not count", R"({"id":"1","title":5,"message":"M"})", "", false, "", "M"},
        {"no message", R"({"id":"1","title":"T"})", "", false, "T", ""},
        {"not an object", R"(["id"])", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setCache(c.doc);
        qx::Notice notice;
        ASSERT_NO_FATAL_FAILURE(startAndFinish(notice, "status/500/x"));
        notice.setLanguage(c.language);
        EXPECT_EQ(notice.isValid(), c.valid);
        EXPECT_STREQ(notice.title().c_str(), c.title);
        EXPECT_STREQ(notice.message().c_str(), c.message);
    }
}

datetime_t local_day(int year, int month, int day, int hour = 0)
{
    datetime_t d;
    datetime_init(d);
    datetime_set(d, year, month, day, hour, 0, 0, 0);
    return d;
}

TEST_F(NoticeTest, DateWindowIncludesTheLastDay)
{
    struct Case {
        const char* start;
        const char* end;
        datetime_t now;
        bool active;
    } cases[] = {
        {"2026-03-10", "2026-03-20", local_day(2026, 3, 9, 23), false},
        {"2026-03-10", "2026-03-20", local_day(2026, 3, 10), true},
        {"2026-03-10", "2026-03-20", local_day(2026, 3, 20, 23), true},
        {"2026-03-10", "2026-03-20", local_day(2026, 3, 21, 1), false},
        {"", "2025-13-01", local_day(2030, 1, 1), true},
        {"1969-12-31", "", local_day(1971, 1, 1), true},
        {"2026-3-10trailing", "", local_day(2026, 3, 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
        setCache(QByteArray(R"({"id":"1","title":"T","message":"M","start":")") + c.start + R"(","end":")" + c.end +
                 R"("})");
        qx::Notice notice;
        ASSERT_NO_FATAL_FAILURE(startAndFinish(notice, "status/500/x"));
        EXPECT_EQ(notice.isActive(c.now), c.active);
    }
}

TEST_F(NoticeTest, AnswersDecideWhenTheNoticeIsDueAgain)
{
    qx::Notice notice;
    notice.setContent("n1", "T", "M", "", "", "");
    qx::Options options;
    const datetime_t day = local_day(2026, 5, 30, 15);
    EXPECT_TRUE(notice.isDue(options, day)) << "never answered";

    // Remind me later on 30 May: not due on 30 May, 31 May and 1 June, due from midnight of 2 June.
    notice.markShown(options, false, true, day);
    EXPECT_STREQ(options.noticeShownDate.c_str(), "2026-05-30");
    EXPECT_FALSE(notice.isDue(options, local_day(2026, 5, 30, 23)));
    EXPECT_FALSE(notice.isDue(options, local_day(2026, 6, 1, 23)));
    EXPECT_TRUE(notice.isDue(options, local_day(2026, 6, 2)));

    // Closed without a choice: due again at the next start.
    notice.markShown(options, false, false, day);
    EXPECT_TRUE(options.noticeShownDate.isEmpty());
    EXPECT_TRUE(notice.isDue(options, day));

    // Dismissed: never again for this id; another id is due at once.
    notice.markShown(options, true, false, day);
    EXPECT_FALSE(notice.isDue(options, local_day(2027, 1, 1)));
    notice.setContent("n2", "T", "M", "", "", "");
    EXPECT_TRUE(notice.isDue(options, day));
}

TEST_F(NoticeTest, StalledDownloadIsCancelledWithinOneLoopPass)
{
    setCache("");
    qxtest::LogLines log;
    qx::Notice notice;
    notice.start(m_server->url("stall/appnotice.json").toUtf8().constData(), m_cache.c_str());
    usleep(300000);  // the transfer has started and waits in its poll
    ASSERT_TRUE(notice.isFetching());
    QElapsedTimer timer;
    timer.start();
    notice.stop();
    // Well below the poll's one-second wait: the cancel wakes it.
    EXPECT_LT(timer.elapsed(), 800);
    EXPECT_FALSE(notice.isFetching());
    EXPECT_EQ(log.count("cancelled checking for notices"), 1);
    EXPECT_EQ(cache(), "");
}

}  // namespace
