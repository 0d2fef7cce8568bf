// Paths: normal form, splitting, joining, the setters and the standard folders.
#include "qx/core/context.h"
#include "qx/core/memory.h"
#include "qx/core/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Builds the copy from pointer and length rather than up to the first NUL, so a comparison also
// catches a part whose stored length is wrong.
std::string str(const string_t& s)
{
    return std::string(string_cstr(&s), string_length(&s));
}

// Holds the core context for the length of one test. The locals of a test body are destroyed
// before TearDown runs, so their strings are freed while the context is still held.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// One input and the five texts expected from it. In the rows below the extension includes its dot,
// so stem plus extension gives the filename, and dir has no trailing separator unless it is the
// root.
struct PathCase {
    const char* input;
    const char* full;
    const char* dir;
    const char* filename;
    const char* stem;
    const char* extension;
};

// Setting a path first brings it to normal form and then splits the result, so the parts describe
// the cleaned text and not the input.
TEST_F(PathTest, SetNormalisesAndSplits)
{
    // A ".." takes away the folder before it: "a/b/../../c" shrinks to "c" with no folder. With
    // nothing left to take, it stays in a relative path ("../x/y.txt") and is dropped at the root
    // ("/../a.txt"). The last dot starts the extension unless it opens the name, as in ".profile".
    // An input that ends as a folder empties the whole record.
    const PathCase cases[] = {
        {"/photos/../img.JPG", "/img.JPG", "/", "img.JPG", "img", ".JPG"},
        {"/photos/", "", "", "", "", ""},
        {"", "", "", "", "", ""},
        {"archive.tar.gz", "archive.tar.gz", "", "archive.tar.gz", "archive.tar", ".gz"},
        {".profile", ".profile", "", ".profile", ".profile", ""},
        {"name.", "name.", "", "name.", "name", "."},
        {"/shots/12:30.jpg", "/shots/12:30.jpg", "/shots", "12:30.jpg", "12:30", ".jpg"},
        {"a\\b.txt", "a\\b.txt", "", "a\\b.txt", "a\\b", ".txt"},
        {"/a/./b//c.txt", "/a/b/c.txt", "/a/b", "c.txt", "c", ".txt"},
        {"../x/y.txt", "../x/y.txt", "../x", "y.txt", "y", ".txt"},
        {"/../a.txt", "/a.txt", "/", "a.txt", "a", ".txt"},
        {"a/b/../../c", "c", "", "c", "c", ""},
        {"//srv//share/f", "/srv/share/f", "/srv/share", "f", "f", ""},
        {"/a/b/..", "", "", "", "", ""},  // "/a/": a folder, not a file
    };
    qx::FilePath p;
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        // Fills all five parts first, so that rows expecting empty texts show that old contents
        // are really replaced.
        path_set(p, "/previous/contents.bin");
        path_set(p, c.input);
        EXPECT_EQ(str(path_str(p)), c.full);
        EXPECT_EQ(str(dirpath_str(path_dir(p))), c.dir);
        EXPECT_EQ(str(path_filename(p)), c.filename);
        EXPECT_EQ(str(path_stem(p)), c.stem);
        EXPECT_EQ(str(path_extension(p)), c.extension);
    }
}

// Unlike a file path, a folder may be given with a trailing separator: setting drops it, while
// appending keeps the one in the appended text.
TEST_F(PathTest, FolderSetAndAppend)
{
    struct Case {
        const char* base;
        const char* append;  // null: dirpath_set only
        const char* expected;
    };
    // An absolute second part replaces the base ("/a" and "/b" give "/b"). Going up from "/a"
    // stops at "/", but going up from the relative "a" leaves an empty path.
    const Case cases[] = {
        {"/photos/", nullptr, "/photos"},
        {"/", nullptr, "/"},
        {".", nullptr, ""},
        {"", nullptr, ""},
        {"a//b/./", nullptr, "a/b"},
        {"/a/b/..", nullptr, "/a"},
        {"..", nullptr, ".."},
        {"../..", nullptr, "../.."},
        {"/a/b", "../x", "/a/x"},
        {"", "b", "b"},
        {"/a", "/b", "/b"},
        {"/a", "sub/", "/a/sub/"},
        {"/a", "..", "/"},
        {"a", "..", ""},
        {"/a", "", "/a/"},
    };
    qx::Path d;
    for (const Case& c : cases) {
        // The inner parentheses choose a text before the concatenation, because adding a null char
        // pointer to a std::string is undefined.
        SCOPED_TRACE(std::string(c.base) + " + " + (c.append ? c.append : "(none)"));
        dirpath_set(d, c.base);
        // Null and "" are different cases: appending "" still runs and turns "/a" into "/a/".
        if (c.append)
            dirpath_append(d, c.append);
        EXPECT_EQ(str(dirpath_str(d)), c.expected);
    }
    qx::Path joined;
    // The "x" is cancelled by the ".." after it, and the separator that ends "/data/" is not
    // doubled.
    dirpath_set_join(joined, "/data/", "x/../y");
    EXPECT_STREQ(dirpath_cstr(joined), "/data/y");
    qx::Path joined_dir;
    dirpath_set_join_dir(joined_dir, joined, "z");
    EXPECT_STREQ(dirpath_cstr(joined_dir), "/data/y/z");
    EXPECT_TRUE(dirpath_neq(joined, joined_dir));
    // A lone "." normalises to nothing, so such a folder counts as empty.
    EXPECT_FALSE(dirpath_not_empty(qx::Path(".")));
}

// A joined path may end in a separator and still hold a folder, with an empty filename, whereas
// path_set empties the record for such a text.
TEST_F(PathTest, JoinKeepsTrailingSeparatorAndRootReplaces)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* full;
        const char* dirpart;
        const char* filename;
    };
    // "/data" with "sub/" keeps the separator in the full text but not in the folder part. The
    // ".." in "../c.txt" reaches into the folder it is joined to, so "/a/b" gives "/a/c.txt".
    const Case cases[] = {
        {"/data", "sub/", "/data/sub/", "/data/sub", ""},
        {"", "b.txt", "b.txt", "", "b.txt"},
        {"/a", "/b", "/b", "/", "b"},
        {"/a/", "x.txt", "/a/x.txt", "/a", "x.txt"},
        {"/a/b", "../c.txt", "/a/c.txt", "/a", "c.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        qx::FilePath p;
        path_set_join(p, c.dir, c.name);
        EXPECT_STREQ(path_cstr(p), c.full);
        EXPECT_STREQ(dirpath_cstr(path_dir(p)), c.dirpart);
        EXPECT_EQ(str(path_filename(p)), c.filename);

        qx::FilePath q;
        // The variant taking a folder record has to agree with the one taking text in every row,
        // including the rooted name that discards the folder.
        path_set_join_dir(q, qx::Path(c.dir), c.name);
        EXPECT_TRUE(path_eq(p, q));
    }
    qx::FilePath f;
    // The name is formatted first and then joined, so the folder needs no escaping of percent
    // signs.
    path_set_joinf_dir(f, qx::Path("/data"), "%s_crash.dmp", "quillary6");
    EXPECT_STREQ(path_cstr(f), "/data/quillary6_crash.dmp");
    path_setf(f, "/x/%d.%s", 7, "raw");
    EXPECT_STREQ(path_cstr(f), "/x/7.raw");
    path_set_joinf(f, "/y", "n%02d.txt", 3);
    EXPECT_STREQ(path_cstr(f), "/y/n03.txt");
}

// Changing one part rebuilds the full text and splits it again, so the other parts must follow
// each setter.
TEST_F(PathTest, PartSettersRederive)
{
    qx::FilePath p("/a/b.jpg");
    // The dot is optional in the argument and must not be doubled when given.
    for (const char* ext : {"png", ".png"}) {
        // Restores ".jpg" in each round; otherwise the second round would start from ".png" and
        // pass even if the setter did nothing.
        path_set(p, "/a/b.jpg");
        path_set_extension(p, ext);
        EXPECT_STREQ(path_cstr(p), "/a/b.png");
        EXPECT_EQ(str(path_extension(p)), ".png");
        EXPECT_EQ(str(path_stem(p)), "b");
    }
    // An empty extension removes the dot as well, leaving "/a/b" and not "/a/b.".
    path_set_extension(p, "");
    EXPECT_STREQ(path_cstr(p), "/a/b");
    EXPECT_EQ(str(path_extension(p)), "");

    path_set(p, "/a/b.jpg");
    path_set_stem(p, "c");
    EXPECT_STREQ(path_cstr(p), "/a/c.jpg");
    EXPECT_EQ(str(path_filename(p)), "c.jpg");
    // The new name is split at its last dot, giving the stem "z.tar" and the extension ".gz".
    path_set_filename(p, "z.tar.gz");
    EXPECT_STREQ(path_cstr(p), "/a/z.tar.gz");
    EXPECT_EQ(str(path_stem(p)), "z.tar");
    path_set_dir(p, "/q/r/");
    EXPECT_STREQ(path_cstr(p), "/q/r/z.tar.gz");
    EXPECT_STREQ(dirpath_cstr(path_dir(p)), "/q/r");

    qx::FilePath copy;
    path_copy(copy, p);
    EXPECT_TRUE(path_eq(copy, p));
    path_clear(copy);
    EXPECT_FALSE(path_not_empty(copy));
    EXPECT_EQ(str(path_stem(copy)), "");
}

// The parts share one block; a part changed on its own, a copy of one that outlives the record, and a
// text set from inside the record each keep their own text and leave the others as they were.
TEST_F(PathTest, PartsShareOneBlockAndStayIndependent)
{
    // Blocks that were in use before the record existed are part of this count, so later checks
    // compare against it and not against zero.
    const memory_usage_t start = memory_usage();
    qx::FilePath p("/a/b/c.jpg");
    EXPECT_EQ(memory_usage().blocks, start.blocks + 1);
    // The five holders are the full text, folder, filename, stem and extension.
    EXPECT_EQ(memory_refcount(path_str(p).mem), 5u);

    string_t stem, name;
    string_init(&stem);
    string_init(&name);
    string_copy(&stem, &path_stem(p));
    string_copy(&name, &path_filename(p));
    string_append_cstr(&stem, "_2");
    // The name is "c.jpg", so offset 2 and length 3 select "jpg". The source must stay readable
    // until it has been copied, even though the string is giving up that block.
    string_set_n(&name, string_cstr(&name) + 2, 3);  // a source inside the shared block
    path_set(p, "/x.png");
    EXPECT_EQ(str(stem), "c_2");
    EXPECT_EQ(str(name), "jpg");
    EXPECT_EQ(str(path_extension(p)), ".png");
    EXPECT_STREQ(dirpath_cstr(path_dir(p)), "/");

    string_t ext;
    string_init(&ext);
    string_copy(&ext, &path_extension(p));
    // Takes "/x" from the front of "/x.png", so ".png" becomes ".png/x" without the record
    // changing.
    string_append_n(&ext, string_cstr(&path_str(p)), 2);  // another part of the same block
    EXPECT_EQ(str(ext), ".png/x");
    path_clear(p);
    string_free(&ext);
    string_free(&stem);
    string_free(&name);
    EXPECT_EQ(memory_usage().blocks, start.blocks) << "clearing keeps no empty blocks behind";
}

TEST_F(PathTest, TempNameBesideTargetIsNewEachTime)
{
    qx::FilePath target("/data/x_options.json");
    qx::FilePath t1, t2;
    // Two names for the same target must differ, as the last comparison of t1 and t2 checks.
    path_set_temp(t1, target);
    path_set_temp(t2, target);
    EXPECT_STREQ(dirpath_cstr(path_dir(t1)), "/data");
    std::string name = str(path_filename(t1));
    // The prefix has 15 characters, the identifier 36 and ".tmp" 4, together 55. It is an ASSERT
    // because the substr and the index below rely on that length.
    ASSERT_EQ(name.size(), std::string("x_options.json.").size() + 36 + 4);
    EXPECT_EQ(name.rfind("x_options.json.", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // The version digit follows two groups of 8 and 4 digits, two hyphens and one more hyphen-free
    // start: 8 + 1 + 4 + 1 = 14 places into the identifier.
    EXPECT_EQ(name[15 + 14], '1');  // version-1 identifier
    EXPECT_TRUE(path_neq(t1, t2));

    qx::FilePath empty;
    // t1 still holds the earlier name, so this also shows that an empty target clears the result.
    path_set_temp(t1, empty);
    EXPECT_FALSE(path_not_empty(t1));
}

// Environment of the known-folder queries, restored afterwards.
class KnownFolderTest : public PathTest {
protected:
    void SetUp() override
    {
        PathTest::SetUp();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "TMPDIR", "XDG_CONFIG_HOME"}) {
            const char* v = getenv(name);
            // The flag separates a variable that was unset from one set to an empty text; both are
            // saved with an empty value.
            saved_.push_back({name, v ? std::string(v) : std::string(), v != nullptr});
        }
        char buf[4096];
        cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    }
    void TearDown() override
    {
        for (const Saved& s : saved_) {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        // ProcessFolders moves the whole process to another directory, which would otherwise carry
        // over into later tests.
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        PathTest::TearDown();
    }
    // Queries into a fresh record, so nothing from an earlier query can stand in for a result.
    std::string known(KnownFolder folder)
    {
        qx::Path d;
        dirpath_set_known(d, folder);
        return str(dirpath_str(d));
    }

    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
    std::string cwd_;
};

TEST_F(KnownFolderTest, FoldersFollowTheEnvironment)
{
    // The trailing separator checks that values from the environment are normalised before use.
    setenv("HOME", "/home/tester/", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("TMPDIR");
    EXPECT_EQ(known(KNOWNFOLDER_Home), "/home/tester");
    EXPECT_EQ(known(KNOWNFOLDER_AppData), "/home/tester/.local/share");
    EXPECT_EQ(known(KNOWNFOLDER_LocalAppData), "/home/tester/.local/share");
    EXPECT_EQ(known(KNOWNFOLDER_LocalProgramFiles), "/home/tester/.local/share/Programs");
    EXPECT_EQ(known(KNOWNFOLDER_Temp), "/tmp");
    EXPECT_EQ(known(KNOWNFOLDER_ProgramFiles), "/opt");

    setenv("XDG_DATA_HOME", "/xdg/data/", 1);
    setenv("TMPDIR", "/scratch/tmp/", 1);
    EXPECT_EQ(known(KNOWNFOLDER_AppData), "/xdg/data");
    EXPECT_EQ(known(KNOWNFOLDER_LocalAppData), "/xdg/data");
    EXPECT_EQ(known(KNOWNFOLDER_Temp), "/scratch/tmp");

    setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    EXPECT_EQ(known(KNOWNFOLDER_AppData), "/home/tester/.local/share");
}

TEST_F(KnownFolderTest, PicturesFromUserDirsElseHome)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/qxpictures-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string config = templ;
    const std::string dirs = config + "/user-dirs.dirs";
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Replaces the user-dirs file, or removes it for null, and then queries. As contents change
    // between calls, the query must read the file anew each time.
    auto pictures = [&](const char* contents) {
        if (contents) {
            FILE* f = fopen(dirs.c_str(), "w");
            fputs(contents, f);
            fclose(f);
        } else {
            unlink(dirs.c_str());
        }
        qx::Path d;
        dirpath_set_pictures(d);
        return str(dirpath_str(d));
    };
    EXPECT_EQ(pictures(nullptr), "/home/tester/Pictures");
    EXPECT_EQ(pictures("# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"), "/home/tester/Bilder");
    // The line for another folder is passed over, and an absolute value needs no $HOME.
    EXPECT_EQ(pictures("XDG_DESKTOP_DIR=\"$HOME/D\"\nXDG_PICTURES_DIR=\"/data/pics/\"\n"), "/data/pics");
    EXPECT_EQ(pictures("XDG_PICTURES_DIR=\"$HOME/\"\n"), "/home/tester/Pictures");  // turned off
    EXPECT_EQ(pictures("XDG_PICTURES_DIR=\"relative\"\n"), "/home/tester/Pictures");
    // rmdir removes empty directories only, so the file has to go first.
    unlink(dirs.c_str());
    rmdir(config.c_str());
}

TEST_F(KnownFolderTest, ProcessFolders)
{
    EXPECT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(known(KNOWNFOLDER_Current), "/usr");

    qx::FilePath exe;
    path_set_executable(exe);
    // This ties the test to the name of its executable: building it under another name fails here.
    EXPECT_EQ(str(path_filename(exe)), "core_test_path");
    for (KnownFolder f : {KNOWNFOLDER_Exe, KNOWNFOLDER_AppBundle, KNOWNFOLDER_AppResource})
        EXPECT_EQ(known(f), str(dirpath_str(path_dir(exe))));
}

TEST_F(KnownFolderTest, UndefinedValueLeavesRecord)
{
    qx::Path d("/kept");
    // The record starts with a text because known(), which starts empty, could not tell an
    // untouched record from a cleared one.
    dirpath_set_known(d, KnownFolder(10));
    dirpath_set_known(d, KnownFolder(200));
    EXPECT_STREQ(dirpath_cstr(d), "/kept");
}

}  // namespace
