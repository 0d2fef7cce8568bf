// Photo files: unique names claimed under contention, names that try to leave their folder, the
// fallback folder, renames, hashes and the small camera texts.
#include "qx/camera/cameratext.h"
#include "qx/camera/photofile.h"

#include "qx/core/buffer.h"
#include "qx/core/path.h"
#include "qx/core/string.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Text : qx::String {
    explicit Text(const std::string& s) { string_set_n(this, s.data(), s.size()); }
};

std::string str(const string_t& s) { return std::string(s.cstr, size_t(s.length)); }

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every regular file below a folder, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.insert(fs::relative(entry.path(), folder).string());
    return out;
}

struct Saved {
    bool ok;
    std::string name;
    std::string path;
};

Saved save(const std::string& folder, const std::string& fallback, const std::string& name, const std::string& bytes,
           const std::string& extension = "", bool unique = true)
{
    buffer_t data;
    buffer_init(data);
    buffer_ref(data, bytes.data(), bytes.size());
    qx::String out_name;
    qx::FilePath out_path;
    const Text f(folder), fb(fallback), n(name), e(extension);
    const bool ok = photo_save(&f, &fb, &n, &e, unique, &out_name, &out_path, data);
    buffer_free(data);
    return {ok, str(out_name), str(path_str(out_path))};
}

class PhotoFile : public ::testing::Test {
protected:
    dbtest::TempDir dir;
    std::string folder() const { return (dir.path / "photos").string(); }
};

TEST_F(PhotoFile, UniqueNamesTakeTheFirstFreeSuffix)
{
    struct Row {
        const char* name;
        const char* extension;
        const char* expected;
    };
    // Rows run in order in one folder, each seeing the files of the rows before it.
    const Row rows[] = {
        {"name.jpg", "", "name.jpg"},
        {"name.jpg", "", "name_1.jpg"},
        {"name.jpg", "", "name_2.jpg"},
        {"session/name.jpg", "", "session/name.jpg"},
        {"session/name.jpg", "", "session/name_1.jpg"},
        {"other.CR3", ".jpg", "other.jpg"},
        {"free_1.jpg", "", "free_1.jpg"},
        {"free.jpg", "", "free.jpg"},  // free_1 taken, free itself is not
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Saved saved = save(folder(), "", row.name, row.name, row.extension);
        ASSERT_TRUE(saved.ok);
        EXPECT_EQ(saved.name, row.expected);
        EXPECT_EQ(saved.path, folder() + "/" + row.expected);
        EXPECT_EQ(read_file(saved.path), row.name);
    }
}

TEST_F(PhotoFile, SixteenThreadsSavingOneNameKeepSixteenPhotos)
{
    constexpr int k_threads = 16;
    std::vector<Saved> results(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] { results[i] = save(folder(), "", "s/IMG.jpg", "photo " + std::to_string(i)); });
    for (std::thread& t : threads)
        t.join();

    std::set<std::string> names;
    for (int i = 0; i < k_threads; ++i) {
        ASSERT_TRUE(results[i].ok) << i;
        names.insert(results[i].name);
        // Each thread's file still holds that thread's bytes: nobody wrote over it.
        EXPECT_EQ(read_file(results[i].path), "photo " + std::to_string(i));
    }
    EXPECT_EQ(names.size(), size_t(k_threads));
    EXPECT_EQ(files_below(folder()).size(), size_t(k_threads));
}

TEST_F(PhotoFile, NamesNeverLeaveTheFolder)
{
    struct Row {
        const char* name;
        const char* expected;  // relative name, empty when the save must fail
    };
    const Row rows[] = {
        {"../../x.jpg", "x.jpg"},
        {"a/../../b/x.jpg", "a/b/x.jpg"},
        {"..\\..\\y.jpg", "y.jpg"},
        {"/etc/z.jpg", "etc/z.jpg"},
        {"./././w.jpg", "w.jpg"},
        {"s//t///v.jpg", "s/t/v.jpg"},
        {"../..", ""},
        {"", ""},
    };
    dbtest::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Saved saved = save(folder(), "", row.name, "bytes");
        EXPECT_EQ(saved.ok, *row.expected != 0);
        EXPECT_EQ(saved.name, row.expected);
    }
    // Nothing was created beside or above the photo folder.
    std::set<std::string> outside;
    for (const auto& entry : fs::directory_iterator(dir.path))
        outside.insert(entry.path().filename().string());
    EXPECT_EQ(outside, std::set<std::string>{"photos"});
    EXPECT_EQ(log.count("failed to save photo: .."), 1u);
}

TEST_F(PhotoFile, OverlongNamesAreShortenedNotLost)
{
    // A 400-byte folder name and a file name of 300 two-byte characters: neither could be created as is.
    std::string long_stem;
    for (int i = 0; i < 300; ++i)
        long_stem += "\xC3\xA9";  // e acute
    const std::string name = std::string(400, 's') + "/" + long_stem + ".jpg";
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        const Saved saved = save(folder(), "", name, "bytes");
        ASSERT_TRUE(saved.ok);
        const fs::path path(saved.path);
        EXPECT_EQ(path.parent_path().filename().string(), std::string(255, 's'));
        EXPECT_LE(path.filename().string().size(), 255u);
        EXPECT_EQ(path.extension().string(), ".jpg");
        files.push_back(path.filename().string());
    }
    // The second took a suffix and still fits; no character was cut in half.
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(files[1].substr(files[1].size() - 6), "_1.jpg");
    EXPECT_EQ(files[0].substr(0, 4), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ((files[0].size() - 4) % 2, 0u);
}

TEST_F(PhotoFile, FallbackAndEmptyFolders)
{
    const std::string fallback = (dir.path / "fallback").string();
    // A plain file where the download folder should be: nothing can be created inside it.
    const std::string blocked = (dir.path / "blocked").string();
    std::ofstream(blocked) << "not a folder";

    struct Row {
        std::string folder;
        std::string fallback;
        bool ok;
        std::string in;       // where the photo must be
        const char* failure;  // the error text when it fails
    };
    const Row rows[] = {
        {"", fallback, true, fallback, nullptr},
        {blocked, fallback, true, fallback, nullptr},
        {"", "", false, "", "failed to save photo: p.jpg"},
        {blocked, "", false, "", "failed to save photo: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder + " | " + row.fallback);
        dbtest::LogCapture log;
        const Saved saved = save(row.folder, row.fallback, "p.jpg", "bytes");
        EXPECT_EQ(saved.ok, row.ok);
        EXPECT_EQ(log.count("saving photo to fallback location"), 1u);
        if (row.ok) {
            EXPECT_EQ(fs::path(saved.path).parent_path().string(), row.in);
        } else {
            EXPECT_TRUE(saved.name.empty());
            EXPECT_TRUE(saved.path.empty());
            EXPECT_TRUE(log.has(row.failure));
        }
    }
    // An empty folder never became the root: no file appeared at "/p.jpg".
    EXPECT_FALSE(fs::exists("/p.jpg"));
}

TEST_F(PhotoFile, RenameMovesToAFreeNameAndKeepsTheFileOnFailure)
{
    const Saved first = save(folder(), "", "a.jpg", "A");
    ASSERT_TRUE(first.ok);
    qx::FilePath old_path;
    path_set(old_path, first.path.c_str());

    const Text photos(folder()), a("a.jpg"), b("b.jpg"), none("");
    qx::String name;
    qx::FilePath path;
    // To the name it already has: the name is taken (by the photo itself), so it gets a suffix.
    ASSERT_TRUE(photo_rename(&photos, &a, &none, true, old_path, &name, &path));
    EXPECT_EQ(str(name), "a_1.jpg");
    EXPECT_EQ(files_below(folder()), std::set<std::string>{"a_1.jpg"});
    EXPECT_EQ(read_file(str(path_str(path))), "A");

    // A missing source: false, outputs emptied, and no empty file left at the claimed name.
    dbtest::LogCapture log;
    EXPECT_FALSE(photo_rename(&photos, &b, &none, true, old_path, &name, &path));
    EXPECT_TRUE(str(name).empty());
    EXPECT_TRUE(log.has("failed to rename photo: " + folder() + "/b.jpg"));
    EXPECT_EQ(files_below(folder()), std::set<std::string>{"a_1.jpg"});
}

TEST_F(PhotoFile, HashesAreEightHexDigitsOfTheBytes)
{
    buffer_t empty;
    buffer_init(empty);
    const Text none("none"), h("h.jpg");
    qx::String hash;
    EXPECT_TRUE(photo_hash_buffer(&hash, &none, empty));
    char expected[9];
    snprintf(expected, sizeof(expected), "%08X", buffer_hash(empty));
    EXPECT_EQ(str(hash), expected);

    const Saved saved = save(folder(), "", "h.jpg", "some bytes");
    ASSERT_TRUE(saved.ok);
    buffer_t bytes;
    buffer_init(bytes);
    buffer_ref(bytes, "some bytes", 10);
    qx::String from_buffer, from_file;
    photo_hash_buffer(&from_buffer, &h, bytes);
    qx::FilePath path;
    path_set(path, saved.path.c_str());
    EXPECT_TRUE(photo_hash_file(&from_file, path));
    EXPECT_EQ(str(from_file), str(from_buffer));
    EXPECT_EQ(str(from_file).size(), 8u);

    path_set(path, (folder() + "/missing.jpg").c_str());
    string_set_cstr(&from_file, "kept");
    EXPECT_FALSE(photo_hash_file(&from_file, path));
    EXPECT_EQ(str(from_file), "kept");
    buffer_free(bytes);
    buffer_free(empty);
}

TEST(CameraText, KeysSerialNumbersAndPower)
{
    const std::pair<const char*, const char*> serials[] = {
        {"  0012AB ", "12AB"}, {"000", "0"}, {"", "0"}, {" \t ", "0"}, {"A01", "A01"},
    };
    for (const auto& [in, out] : serials) {
        Text serial(in);
        serialnumber_clean(&serial);
        EXPECT_EQ(str(serial), out) << in;
    }

    const Text empty(""), sn("SN1"), make("Make"), model("Model");
    Text key("unchanged");
    EXPECT_FALSE(camerakey_build(&key, &empty, &make, &model));
    EXPECT_EQ(str(key), "unchanged");
    EXPECT_TRUE(camerakey_build(&key, &sn, &make, &model));
    EXPECT_EQ(str(key), "Make|Model|SN1");

    Text power("previous");
    powersource_format(&power, PowerSource(7), 10);
    EXPECT_EQ(str(power), "previous");
    powersource_format(&power, POWERSOURCE_Battery, 80);
    EXPECT_EQ(str(power), "80 %");
    powersource_format(&power, POWERSOURCE_AC, 80);
    EXPECT_EQ(str(power), "A/C");
    powersource_format(&power, POWERSOURCE_Unknown, 80);
    EXPECT_EQ(str(power), "Unknown");
}

}  // namespace
