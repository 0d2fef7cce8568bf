// Shared by the updater and notice tests: a loopback HTTP server over a throw-away folder
// (support/http_server.py), and a DSA key made with openssl that signs packages the way the maker
// does (DSA over the SHA-1 of the package's SHA-1 digest).
#pragma once

#include "app/productinfo.h"
#include "support/loopbackonly.h"

#include "qx/core/context.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qxtest {

// Runs a program and returns its standard output; empty on failure (with a test failure).
inline QByteArray run_tool(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(60000)) {  // the bounds only guard against a hang
        ADD_FAILURE() << "cannot start " << program.toStdString();
        return {};
    }
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return p.readAllStandardOutput();
}

class LoopbackServer {
public:
    LoopbackServer()
    {
        const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                                : QStringLiteral("python3");
        m_process.start(python, {QStringLiteral(QX_TEST_SOURCE_DIR "/tests/gui/support/http_server.py"), m_root.path()});
        // The bounds (a minute) only guard against a hang: Python starts slowly on a busy machine.
        m_process.waitForStarted(60000);
        for (int i = 0; i < 600 && !m_process.canReadLine(); i++)
            m_process.waitForReadyRead(100);
        m_port = m_process.readLine().trimmed().toInt();
        EXPECT_GT(m_port, 0) << "the loopback server did not start";
    }
    ~LoopbackServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path); }
    QString file(const QString& name) const { return m_root.filePath(name); }
    void put(const QString& name, const QByteArray& data) const
    {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

private:
    QTemporaryDir m_root;
    QProcess m_process;
    int m_port = 0;
};

// One DSA key pair per test program (parameter generation takes a moment).
class DsaKey {
public:
    static DsaKey& instance()
    {
        static DsaKey key;
        return key;
    }
    const QString& publicPem() const { return m_public; }
    // Base64 of the signature of the data.
    QString sign(const QByteArray& data) const
    {
        const QByteArray digest = run_tool(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha1"),
                                                                      QStringLiteral("-binary")}, data);
        const QByteArray signature = run_tool(QStringLiteral("openssl"),
                                              {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sign"),
                                               m_dir.filePath(QStringLiteral("key.pem"))},
                                              digest);
        return QString::fromLatin1(signature.toBase64());
    }

private:
    DsaKey()
    {
        const QString params = m_dir.filePath(QStringLiteral("params.pem"));
        const QString key = m_dir.filePath(QStringLiteral("key.pem"));
        run_tool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-genparam"), QStringLiteral("-algorithm"),
                                            QStringLiteral("DSA"), QStringLiteral("-pkeyopt"),
                                            QStringLiteral("dsa_paramgen_bits:1024"), QStringLiteral("-out"), params});
        run_tool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-paramfile"), params,
                                            QStringLiteral("-out"), key});
        m_public = QString::fromLatin1(
            run_tool(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout")}));
    }
    QTemporaryDir m_dir;
    QString m_public;
};

// The core context over a throw-away data folder, a Qt core application for the signals and a
// loopback server. Transfers to 127.0.0.1 never go through a proxy, and no other address is reached.
class LoopbackTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        route_transfers_to_loopback();
        productinfo_set(&k_productinfo);
        context_acquire();
        context_set_app("Quillary 6", "v6.8", 0);
        m_app = new QCoreApplication(m_argc, m_argv);
        m_server = std::make_unique<LoopbackServer>();
    }
    void TearDown() override
    {
        m_server.reset();
        delete m_app;
        context_release();
        productinfo_set(&k_productinfo);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<LoopbackServer> m_server;
    int m_argc = 1;
    char m_name[16] = "test";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};

}  // namespace qxtest
