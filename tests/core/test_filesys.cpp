// File-system operations: whole-file reads and writes, the safe save and its fallbacks, copying,
// moving, deleting, creating folders and listing, with the exact File log lines.
#include "support/files_fixture.h"

#include "qx/core/buffer.h"
#include "qx/core/filesys.h"
#include "qx/core/stringarray.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdarg>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The file layer moves files with rename(3) and creates temporary files with open(2) and O_EXCL; the
// tests replace both to make a move or the creation fail on demand. The real calls go through renameat
// and openat, which the layer does not call.
static std::atomic<int> g_rename_error{0};
// While nonzero, each open with O_EXCL fails with this errno value; zero lets them through.
static std::atomic<int> g_create_error{0};
// A test sets it to -1 beforehand to tell "nothing created" from a real mode.
static std::atomic<int> g_created_mode{-1};  // the mode of the last file created with O_EXCL

// Defined with C linkage under the library's own name, so the file layer's calls bind to it. An
// injected failure looks like a real one: errno is set and -1 returned, with nothing moved.
extern "C" int rename(const char* from, const char* to)
{
    if (int err = g_rename_error.load()) {
        errno = err;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        // Variadic arguments arrive promoted, so the mode is read as int and converted back.
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    // Recorded before the injected error is looked at, so a refused creation still shows which
    // mode was asked for.
    if (flags & O_EXCL)
        g_created_mode = int(mode);
    // Opens without O_EXCL pass even while an error is set, which lets a test refuse the temporary
    // file and still allow the direct write.
    if (int err = g_create_error.load(); err && (flags & O_EXCL)) {
        errno = err;
        return -1;
    }
    return openat(AT_FDCWD, path, flags, mode);
}

namespace {

using qxtest::LoggedLine;

// Drives the file layer on real files in the fixture's folder and compares three things: the bytes
// on disk, the names left in the folder and the captured log lines. Failures come from the
// replaced rename and open, or from real causes such as a folder in the target's place. A captured
// log is emptied by take(), so each comparison covers only the steps since the one before.
class FilesysTest : public qxtest::FilesTest {
protected:
    void TearDown() override
    {
        // The injected errors are globals and a failed ASSERT can leave a test early, so they are
        // reset here, before the base class does its own work.
        g_rename_error = 0;
        g_create_error = 0;
        FilesTest::TearDown();
    }
    std::string buffer_text(const buffer_t& b)
    {
        // Length-based, so zero bytes in a buffer take part in the comparison.
        return std::string(reinterpret_cast<const char*>(buffer_ptr(b)), buffer_num_bytes(b));
    }
    std::string text(const string_t& s) { return std::string(string_cstr(&s), string_length(&s)); }
};

TEST_F(FilesysTest, TextSaveWritesBomWithoutTerminatorAndLoadsBack)
{
    std::string p = at("notes.txt");
    string_t t = string_make("caf\xC3\xA9");
    ASSERT_TRUE(filesys_save_text(p.c_str(), t, 0));
    // The literal is split because a hex escape takes every hex digit that follows: joined, \xBF
    // would swallow the "caf". The file holds 3 + 5 = 8 bytes and no terminator.
    EXPECT_EQ(read_raw(p), "\xEF\xBB\xBF" "caf\xC3\xA9");

    ASSERT_TRUE(filesys_save_text(p.c_str(), t, FILEFLAG_SafeSave));  // over the existing file
    EXPECT_EQ(read_raw(p), "\xEF\xBB\xBF" "caf\xC3\xA9");
    // A single name shows that the safe save left no temporary file beside the target.
    EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});

    string_t loaded;
    string_init(&loaded);
    int64_t ts = 0;
    ASSERT_TRUE(filesys_load_string(p.c_str(), loaded, &ts));
    // Loading does not strip the mark, so the string is 3 bytes longer than the one saved.
    EXPECT_EQ(text(loaded), "\xEF\xBB\xBF" "caf\xC3\xA9");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(ts, st.st_mtim.tv_sec);
    string_free(&loaded);
}

// A core string ends at its first NUL: a file holding one is no text and is refused, leaving the string
// empty and whole.
TEST_F(FilesysTest, TextLoadRefusesNulByte)
{
    std::string p = at("options.json");
    // The explicit length of 7 is needed, since a plain C string would end at the NUL. Two braces
    // come first, so the NUL sits at offset 2, the position the error names.
    write_raw(p, std::string("{}\0{\"x\"", 7));
    string_t loaded = string_make("stale");
    qxtest::FileLogCapture log;
    EXPECT_FALSE(filesys_load_string(p.c_str(), loaded, nullptr));
    // The stored length and the first NUL must agree even after a refusal, and the stale text must
    // be gone.
    EXPECT_EQ(string_length(&loaded), strlen(string_cstr(&loaded)));
    EXPECT_EQ(text(loaded), "");
    const std::vector<LoggedLine> errors = {{LOGLEVEL_Error, "failed to load file (NUL byte at 2 in text): " + p}};
    EXPECT_EQ(log.take(LOGLEVEL_Error), errors);
    string_free(&loaded);
}

TEST_F(FilesysTest, WriteDropsOneTrailingZeroOnlyWithNoTerminator)
{
    struct Case {
        std::string data;
        uint32_t flags;
        std::string written;
    };
    // At most one zero goes, and only with the flag: "a\0\0" keeps its first zero and becomes 2
    // bytes, while a lone zero leaves an empty file.
    const Case cases[] = {
        {std::string("ab\0", 3), FILEFLAG_NoTerminator, "ab"},
        {"ab", FILEFLAG_NoTerminator, "ab"},
        {std::string("ab\0", 3), 0, std::string("ab\0", 3)},
        {std::string("\0", 1), FILEFLAG_NoTerminator, ""},
        {std::string("a\0\0", 3), FILEFLAG_NoTerminator, std::string("a\0", 2)},
    };
    std::string p = at("w.bin");
    for (const Case& c : cases) {
        // The same path is written each time, so bytes left from a longer earlier case would show
        // up in the comparison.
        ASSERT_TRUE(filesys_write(p.c_str(), c.data.data(), c.data.size(), c.flags | FILEFLAG_Write));
        EXPECT_EQ(read_raw(p), c.written);
    }
}

TEST_F(FilesysTest, LoadingEmptyFileClearsPreviousContents)
{
    std::string p = at("empty.bin");
    write_raw(p, "");
    buffer_t b;
    buffer_init(b);
    buffer_set(b, "stale", 5);
    string_t s = string_make("stale");

    qxtest::FileLogCapture log;
    // Starts at -1 so that the later check proves the load filled it in.
    int64_t ts = -1;
    // An empty file counts as a successful load: the old 5 bytes must go, and only a warning is
    // logged.
    EXPECT_TRUE(filesys_load(p.c_str(), b, &ts));
    EXPECT_EQ(buffer_num_bytes(b), 0u);
    EXPECT_GT(ts, 0);
    EXPECT_TRUE(filesys_load_string(p.c_str(), s, nullptr));
    EXPECT_EQ(text(s), "");
    // One warning from the buffer load and one from the string load.
    const std::vector<LoggedLine> warnings(2, {LOGLEVEL_Warning, "file is zero sized: " + p});
    EXPECT_EQ(log.take(LOGLEVEL_Warning | LOGLEVEL_Error), warnings);
    buffer_free(b);
    string_free(&s);
}

TEST_F(FilesysTest, LoadLogsEachStepAndMissingFileOnlyAtVerbose)
{
    std::string p = at("data.bin");
    write_raw(p, "12345");
    qxtest::FileLogCapture log;
    buffer_t b;
    buffer_init(b);
    int64_t ts = 0;
    ASSERT_TRUE(filesys_load(p.c_str(), b, &ts));
    EXPECT_EQ(buffer_text(b), "12345");
    std::vector<LoggedLine> expected = {
        {LOGLEVEL_Trace, "filesys query: " + p},
        {LOGLEVEL_Trace, "filesys open (mode rb): " + p},
    };
    EXPECT_EQ(log.take(), expected);

    std::string missing = at("missing.bin");
    EXPECT_FALSE(filesys_load(missing.c_str(), b, &ts));
    // A missing file leaves the buffer as it was, unlike an empty file, which clears it.
    EXPECT_EQ(buffer_text(b), "12345");
    expected = {
        {LOGLEVEL_Trace, "filesys query: " + missing},
        {LOGLEVEL_Verbose, "file does not exist: " + missing},
    };
    EXPECT_EQ(log.take(), expected);

    // A folder is recognised from the query alone: an error is logged and no open line follows.
    EXPECT_FALSE(filesys_load(m_dir.c_str(), b, &ts));
    expected = {
        {LOGLEVEL_Trace, "filesys query: " + m_dir},
        {LOGLEVEL_Error, "file is actually a directory: " + m_dir},
    };
    EXPECT_EQ(log.take(), expected);
    buffer_free(b);
}

TEST_F(FilesysTest, SafeSaveReplacesTargetAndLeavesNoTemporaryFile)
{
    std::string p = at("options.json");
    // Longer than the new contents, so an overwrite without truncation would leave a visible tail.
    write_raw(p, "old contents that are longer");
    qxtest::FileLogCapture log;
    ASSERT_TRUE(filesys_save_data(p.c_str(), "new", 3, FILEFLAG_SafeSave));
    EXPECT_EQ(read_raw(p), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"options.json"});
    EXPECT_EQ(log.take(LOGLEVEL_Warning | LOGLEVEL_Error), std::vector<LoggedLine>{});
}

// A safe save that could write its temporary file never falls back to writing the target in place.
TEST_F(FilesysTest, SafeSaveFallbacks)
{
    // The temporary name does not fit the file system's name limit: the identifier alone is used.
    std::string long_target = at(std::string(240, 'n'));
    {
        qxtest::FileLogCapture log;
        // The 240-character target is a valid name in itself; only a temporary name built from it
        // grows too long. That case must succeed without a warning.
        ASSERT_TRUE(filesys_save_data(long_target.c_str(), "safe", 4, FILEFLAG_SafeSave));
        EXPECT_EQ(read_raw(long_target), "safe");
        EXPECT_EQ(log.take(LOGLEVEL_Warning | LOGLEVEL_Error), std::vector<LoggedLine>{});
    }
    EXPECT_EQ(names(), std::vector<std::string>{std::string(240, 'n')});

    // No temporary file can be created at all: the direct write is the last resort.
    g_create_error = EACCES;
    {
        qxtest::FileLogCapture log;
        ASSERT_TRUE(filesys_save_data(long_target.c_str(), "direct", 6, FILEFLAG_SafeSave));
        EXPECT_EQ(read_raw(long_target), "direct");
        std::vector<LoggedLine> lines = log.take(LOGLEVEL_Warning);
        // The size is asserted before any element is read, because indexing an empty vector is
        // undefined.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "failed to save to temp filename, fallback to direct save: " + long_target);
    }
    g_create_error = 0;

    // The move is refused: the temporary file is copied over the target, then removed.
    std::string p = at("params.json");
    write_raw(p, "old");
    // Only rename is refused from here on, so the temporary file itself is written normally.
    g_rename_error = EACCES;
    {
        qxtest::FileLogCapture log;
        ASSERT_TRUE(filesys_save_data(p.c_str(), "copied", 6, FILEFLAG_SafeSave));
        EXPECT_EQ(read_raw(p), "copied");
        std::vector<LoggedLine> lines = log.take(LOGLEVEL_Warning | LOGLEVEL_Error);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, LOGLEVEL_Error);
        EXPECT_EQ(lines[0].text, "file rename error: system : 13 (Permission denied)");
        EXPECT_EQ(lines[1], (LoggedLine{LOGLEVEL_Warning, "failed to rename from temp filename, fallback to temp copy: " + p}));
    }
    // No third name: the temporary file is removed after the copy too.
    EXPECT_EQ(names(), (std::vector<std::string>{std::string(240, 'n'), "params.json"}));

    // Another volume: the move itself falls back to copy and unlink, silently.
    g_rename_error = EXDEV;
    {
        qxtest::FileLogCapture log;
        ASSERT_TRUE(filesys_save_data(p.c_str(), "moved", 5, FILEFLAG_SafeSave));
        EXPECT_EQ(read_raw(p), "moved");
        // Unlike the EACCES case, EXDEV gives neither the rename error nor the warning, since the
        // copy belongs to the move.
        EXPECT_EQ(log.take(LOGLEVEL_Warning | LOGLEVEL_Error), std::vector<LoggedLine>{});
    }
    EXPECT_EQ(names().size(), 2u);
    g_rename_error = 0;

    // The target is a folder: move, copy and the direct write all fail; the folder stays as it was.
    std::string folder = at("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    // A file inside lets the test see that the folder was neither emptied nor replaced.
    write_raw(folder + "/inside", "x");
    {
        qxtest::FileLogCapture log;
        EXPECT_FALSE(filesys_save_data(folder.c_str(), "data", 4, FILEFLAG_SafeSave));
        std::vector<LoggedLine> lines = log.take(LOGLEVEL_Warning | LOGLEVEL_Error);
        // One line for each failed step and fallback. The first, the error of the move itself, is
        // counted but not compared.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1], (LoggedLine{LOGLEVEL_Warning, "failed to rename from temp filename, fallback to temp copy: " + folder}));
        EXPECT_EQ(lines[2], (LoggedLine{LOGLEVEL_Error, "file copy error: system : 21 (Is a directory)"}));
        EXPECT_EQ(lines[3], (LoggedLine{LOGLEVEL_Warning, "failed to copy from temp filename, fallback to direct save: " + folder}));
        EXPECT_EQ(lines[4], (LoggedLine{LOGLEVEL_Error, "file is actually a directory: " + folder}));
    }
    EXPECT_EQ(read_raw(folder + "/inside"), "x");
    // The long name, params.json and the folder; a leftover temporary file would make it four.
    EXPECT_EQ(names().size(), 3u);
}

// A file that holds a secret is never readable by another user, not even while it is being written:
// the temporary file is created owner-only, and the direct write makes an existing file owner-only
// before its first byte.
TEST_F(FilesysTest, OwnerOnlySaveIsNeverReadableByOthers)
{
    struct Case {
        const char* what;
        int create_error;
        int created_mode;  // asked for the temporary file, made or not
    };
    // The second case refuses the temporary file after its mode was recorded, so both expect 0600,
    // while only the first really creates one.
    const Case cases[] = {
        {"through a temporary file", 0, 0600},
        {"written in place", EACCES, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = at("options.json");
        write_raw(p, "old");
        // Starting from 0644 shows that the old file's wider permissions are not carried over to
        // the secret.
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
        // Reset for each case, or the 0600 recorded by the first would satisfy the second.
        g_created_mode = -1;
        g_create_error = c.create_error;
        ASSERT_TRUE(filesys_save_data(p.c_str(), "secret", 6, FILEFLAG_SafeSave | FILEFLAG_OwnerOnly));
        g_create_error = 0;
        EXPECT_EQ(g_created_mode.load(), c.created_mode);
        EXPECT_EQ(read_raw(p), "secret");
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // The mask removes the file-type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Without the flag a new file is created for everybody the umask allows, as before.
    ASSERT_TRUE(filesys_save_data(at("plain.json").c_str(), "x", 1, FILEFLAG_SafeSave));
    // This is the mode passed to open, before the umask narrows it, so it does not depend on the
    // user's settings.
    EXPECT_EQ(g_created_mode.load(), 0666);
}

// A temporary file that cannot be written whole (a full disk, a file-size limit) is removed and the
// target keeps every byte it had; the call reports the failure.
TEST_F(FilesysTest, FailedSafeSaveLeavesTargetIntact)
{
    // 17 + 1000 = 1017 bytes, well below the 16 KiB limit set later, while the 64 KiB of new data
    // must cross it partway through the write.
    const std::string original = "original options\n" + std::string(1000, 'o');
    const std::string large(64 * 1024, 'x');
    struct Case {
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"options.json", FILEFLAG_SafeSave},
        {"notes.txt", FILEFLAG_SafeSave | FILEFLAG_Utf8Bom | FILEFLAG_NoTerminator},
        {"cache/histogram.bin", FILEFLAG_SafeSave | FILEFLAG_CreateDir},
    };
    // The raw write of the original needs this folder to exist; the flag under test comes into
    // play only later.
    ASSERT_EQ(mkdir(at("cache").c_str(), 0777), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = at(c.name);
        write_raw(p, original);

        // Writes past 16 KiB fail with EFBIG instead of raising SIGXFSZ.
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit limited = saved;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again afterwards.
        limited.rlim_cur = 16 * 1024;
        // By default this signal ends the process; ignored, the write returns an error that the
        // file layer can handle.
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        qxtest::FileLogCapture log;
        // The result is kept and checked later, so that the limit and the signal handler are
        // restored before any expectation runs.
        bool saved_ok = filesys_save_data(p.c_str(), large.data(), large.size(), c.flags);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);

        EXPECT_FALSE(saved_ok);
        std::string now = read_raw(p);
        // Compared as a bool with the sizes in the message, which keeps a failure from printing
        // the whole contents.
        EXPECT_TRUE(now == original) << "target changed: " << now.size() << " bytes, " << original.size() << " before";
        std::vector<LoggedLine> lines = log.take();
        std::vector<LoggedLine> warnings;
        for (const LoggedLine& l : lines) {
            if (l.level == LOGLEVEL_Warning)
                warnings.push_back(l);
            EXPECT_NE(l, (LoggedLine{LOGLEVEL_Trace, "filesys open (mode wb): " + p}));  // no direct write
        }
        // The warning names a direct save, so it alone cannot show that the target was spared; the
        // trace check in the loop does, as no open for writing may appear.
        EXPECT_EQ(warnings, (std::vector<LoggedLine>{
                                {LOGLEVEL_Warning, "failed to save to temp filename, fallback to direct save: " + p}}));
    }
    std::vector<std::string> left;
    // Recursive, because a temporary file of the third case could be left inside cache.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir))
        left.push_back(e.path().lexically_relative(m_dir).string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cache", "cache/histogram.bin", "notes.txt", "options.json"}));
}

TEST_F(FilesysTest, CopyAndRenameReplaceExistingDestination)
{
    std::string a = at("a"), b = at("b"), c = at("c");
    write_raw(a, "AAA");
    write_raw(b, "B");
    ASSERT_TRUE(filesys_copy(b.c_str(), a.c_str()));  // destination first
    EXPECT_EQ(read_raw(b), "AAA");
    EXPECT_EQ(read_raw(a), "AAA");
    // Refusing a copy onto itself matters because opening the destination for writing could empty
    // the source.
    EXPECT_FALSE(filesys_copy(a.c_str(), a.c_str()));  // never onto itself
    EXPECT_EQ(read_raw(a), "AAA");

    write_raw(c, "C");
    ASSERT_TRUE(filesys_rename(c.c_str(), a.c_str()));  // source first
    EXPECT_EQ(read_raw(a), "C");
    EXPECT_FALSE(filesys_exists(c.c_str()));

    qxtest::FileLogCapture log;
    // Both calls treat a missing path as an ordinary false result and log nothing, unlike the copy
    // below.
    EXPECT_FALSE(filesys_rename(c.c_str(), b.c_str()));  // missing source: no message
    EXPECT_FALSE(filesys_delete(c.c_str()));
    EXPECT_EQ(log.take(), std::vector<LoggedLine>{});
    EXPECT_FALSE(filesys_copy(b.c_str(), c.c_str()));
    // The log names the source first although the call takes the destination first: copying c to b
    // is shown as c -> b.
    std::vector<LoggedLine> expected = {
        {LOGLEVEL_Trace, "filesys copy: " + c + " -> " + b},
        {LOGLEVEL_Error, "file copy error: system : 2 (No such file or directory)"},
    };
    EXPECT_EQ(log.take(), expected);
}

TEST_F(FilesysTest, AppendAddsSourceBytes)
{
    std::string d = at("d"), s = at("s"), e = at("e");
    write_raw(d, "head-");
    write_raw(s, "tail");
    write_raw(e, "");
    EXPECT_TRUE(filesys_append(d.c_str(), s.c_str()));
    EXPECT_EQ(read_raw(d), "head-tail");
    // An empty source is a success that changes nothing; a missing one is a failure.
    EXPECT_TRUE(filesys_append(d.c_str(), e.c_str()));
    EXPECT_EQ(read_raw(d), "head-tail");
    EXPECT_FALSE(filesys_append(d.c_str(), at("none").c_str()));
}

TEST_F(FilesysTest, MkdirCreatesMissingLevelsAndDeleteRemovesTree)
{
    std::string top = at("x"), deep = at("x/y/z");
    qxtest::FileLogCapture log;
    EXPECT_TRUE(filesys_mkdir(deep.c_str()));
    // False here means that nothing was created. An existing folder and an empty path both give it
    // without a log line.
    EXPECT_FALSE(filesys_mkdir(deep.c_str()));
    EXPECT_FALSE(filesys_mkdir(""));
    EXPECT_EQ(log.take(), std::vector<LoggedLine>{});
    struct stat st;
    EXPECT_EQ(stat(deep.c_str(), &st), 0);

    write_raw(at("x/y/f1"), "1");
    write_raw(at("x/y/z/f2"), "2");
    write_raw(at("outside"), "keep");
    ASSERT_EQ(symlink(at("outside").c_str(), at("x/y/z/link").c_str()), 0);
    // This link leads back to the test's own root, so following it during the delete would take
    // the outside file along.
    ASSERT_EQ(symlink(m_dir.c_str(), at("x/dirlink").c_str()), 0);
    EXPECT_TRUE(filesys_delete(top.c_str()));
    EXPECT_FALSE(filesys_exists(top.c_str()));
    EXPECT_EQ(read_raw(at("outside")), "keep");  // links are removed, never followed
    // Only the top folder is logged, not the entries below it. The query line comes from the
    // exists check that follows the delete.
    std::vector<LoggedLine> expected = {
        {LOGLEVEL_Trace, "filesys delete dir: " + top},
        {LOGLEVEL_Trace, "filesys query: " + top},
    };
    EXPECT_EQ(log.take(), expected);

    write_raw(at("blocker"), "");
    // A plain file stands where a folder is needed, which is a real error and is logged, unlike
    // the false results above.
    EXPECT_FALSE(filesys_mkdir(at("blocker/sub").c_str()));
    expected = {{LOGLEVEL_Error, "file mkdir error: system : 20 (Not a directory)"}};
    EXPECT_EQ(log.take(), expected);
}

TEST_F(FilesysTest, ListFilesSortedFullPaths)
{
    // Parents come before children, since the system's mkdir makes one level at a time.
    for (const char* d : {"tree", "tree/sub", "tree/sub/deeper", "tree/empty"})
        ASSERT_EQ(mkdir(at(d).c_str(), 0777), 0);
    for (const char* f : {"tree/b.txt", "tree/a.txt", "tree/sub/c.txt", "tree/sub/deeper/d.txt"})
        write_raw(at(f), f);
    // A link to a folder is neither listed nor entered; otherwise c.txt would show up a second
    // time under sublink. A link to a file is listed like a file.
    ASSERT_EQ(symlink(at("tree/sub").c_str(), at("tree/sublink").c_str()), 0);
    ASSERT_EQ(symlink(at("tree/a.txt").c_str(), at("tree/alink").c_str()), 0);

    // Checks the return value and hands back the names. The text is copied out before the array is
    // freed.
    auto list = [&](const std::string& folder, bool recursive, bool expect_result) {
        stringarray_t files;
        stringarray_init(files);
        EXPECT_EQ(filesys_list_files(folder.c_str(), recursive, files), expect_result);
        std::vector<std::string> out;
        for (const string_t& s : files)
            out.push_back(text(s));
        stringarray_free(files);
        return out;
    };
    std::vector<std::string> flat = {at("tree/a.txt"), at("tree/alink"), at("tree/b.txt")};
    EXPECT_EQ(list(at("tree"), false, true), flat);
    std::vector<std::string> all = {at("tree/a.txt"), at("tree/alink"), at("tree/b.txt"), at("tree/sub/c.txt"),
                                    at("tree/sub/deeper/d.txt")};
    // The trailing slash must not lead to a doubled one in the returned paths.
    EXPECT_EQ(list(at("tree/"), true, true), all);
    // Finding no files gives false, just like a path that is a file or does not exist.
    EXPECT_EQ(list(at("tree/empty"), true, false), std::vector<std::string>{});
    EXPECT_EQ(list(at("tree/a.txt"), true, false), std::vector<std::string>{});
    EXPECT_EQ(list(at("nothing"), true, false), std::vector<std::string>{});

    // The empty folder path is the current folder; names come back relative to it.
    char cwd[4096];
    // The current folder belongs to the whole process, so it is remembered here and restored at
    // the end for later tests.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(at("tree/sub").c_str()), 0);
    stringarray_t files;
    stringarray_init(files);
    qx::Path current;
    EXPECT_TRUE(filesys_exists(current));
    EXPECT_TRUE(filesys_list_files_dir(current, false, files));
    ASSERT_EQ(stringarray_size(files), 1u);
    EXPECT_EQ(text(stringarray_get(files, 0)), "c.txt");
    stringarray_free(files);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FilesysTest, HandleCreatesFolderAndReportsClosedUse)
{
    std::string p = at("new/dir/chunk.bin");
    qx::File f;
    ASSERT_TRUE(filehandle_open(f, p.c_str(), FILEFLAG_Write | FILEFLAG_CreateDir));
    ASSERT_TRUE(filehandle_is_open(f));
    fputs("chunk", filehandle_fp(f));
    // Closing writes out what the stream still buffers, so it has to come before the file is read
    // back.
    filehandle_close(f);
    EXPECT_FALSE(filehandle_is_open(f));
    EXPECT_EQ(read_raw(p), "chunk");
    // The flags of the last open remain readable after the close.
    EXPECT_EQ(f.flags, FILEFLAG_Write | FILEFLAG_CreateDir);

    ASSERT_TRUE(filehandle_open(f, p.c_str(), FILEFLAG_Read));
    EXPECT_EQ(filehandle_size(f), 5u);
    // The handle is still open for reading here. The failed open must leave it closed, not
    // attached to the previous file.
    EXPECT_FALSE(filehandle_open(f, at("nothing/x").c_str(), FILEFLAG_Read));
    EXPECT_FALSE(filehandle_is_open(f));  // the earlier stream was closed first
}

TEST_F(FilesysTest, QueryAndFreeSpace)
{
    std::string p = at("q.bin");
    write_raw(p, "12345678");
    fileinfo_t info;
    filesys_query(info, p.c_str());
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.is_dir);
    EXPECT_EQ(info.size, 8u);
    EXPECT_GT(info.timestamp, 0);
    // The nanosecond time is a full count, not just a fraction: 1700000000000000100 divided by
    // 1000000000 gives 1700000000 seconds.
    EXPECT_EQ(info.mtime_ns / 1000000000, info.timestamp);
    filesys_query(info, m_dir.c_str());
    EXPECT_TRUE(info.exists && info.is_dir);
    // A folder reports size 0 whatever it holds.
    EXPECT_EQ(info.size, 0u);
    filesys_query(info, at("none").c_str());
    EXPECT_FALSE(info.exists);
    // The info object is reused, so a missing path must reset the fields filled by the queries
    // before.
    EXPECT_EQ(info.timestamp, 0);

    EXPECT_GT(filesys_free_space(m_dir.c_str()), 0u);
    // Zero stands for failure. An empty path is refused here, whereas the listing functions take
    // it as the current folder.
    EXPECT_EQ(filesys_free_space(""), 0u);
    EXPECT_EQ(filesys_free_space(at("none").c_str()), 0u);
}

}  // namespace
