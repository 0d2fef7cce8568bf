// Whole files: read or mapped contents, saving, text files, comparison, and file contents shared by
// path between handles and threads.
#include "support/files_fixture.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the file layer against real files in the fixture's folder: each test writes raw bytes,
// calls a load or save, then inspects the handle's buffer, its storage and its timestamp. Handles
// are reused within a test on purpose, so that a later call must replace or drop what an earlier
// one left. The shared-contents tests depend on the order of load, close, rewrite and load again.
class FileTest : public qxtest::FilesTest {
protected:
    std::string contents(const file_t& f)
    {
        // Built from pointer and length, so a NUL byte in the file would be kept and no terminator
        // is needed.
        const buffer_t& b = file_buffer(f);
        return std::string(reinterpret_cast<const char*>(buffer_ptr(b)), buffer_num_bytes(b));
    }
    // A sparse file of the given size whose last byte is 'Z'.
    void make_sparse(const std::string& path, uint64_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        // The size must be at least 1, since 0 - 1 would wrap. FILE_MAP_THRESHOLD + 1 puts the 'Z'
        // at index FILE_MAP_THRESHOLD.
        ASSERT_EQ(pwrite(fd, "Z", 1, off_t(size - 1)), 1);
        close(fd);
    }
    // Sets the file's last-write time exactly, so that two versions can share a second.
    void set_mtime(const std::string& path, time_t sec, long nsec)
    {
        timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(FileTest, MapsOnlyAboveThreshold)
{
    std::string exact = at("exact.bin"), above = at("above.bin");
    // The two sizes sit on either side of the limit: exactly the threshold is read into memory,
    // one byte more is mapped.
    make_sparse(exact, FILE_MAP_THRESHOLD);
    make_sparse(above, FILE_MAP_THRESHOLD + 1);

    qx::FileData f;
    ASSERT_TRUE(file_load(f, exact.c_str()));
    EXPECT_EQ(f.mapping, nullptr);
    EXPECT_EQ(buffer_num_bytes(file_buffer(f)), FILE_MAP_THRESHOLD);
    EXPECT_EQ(f.contents.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_EQ(buffer_ptr(file_buffer(f))[FILE_MAP_THRESHOLD - 1], 'Z');

    // The handle still holds the contents it read before, so this load must also replace them.
    ASSERT_TRUE(file_load(f, above.c_str()));
    ASSERT_NE(f.mapping, nullptr);
    // The buffer only refers to the mapped bytes and owns none, so its pointer is usable only as
    // long as the mapping lives.
    EXPECT_EQ(f.contents.storage, BUFFERSTORAGE_ConstReference);
    EXPECT_EQ(buffer_ptr(file_buffer(f)), f.mapping->data);
    EXPECT_EQ(buffer_num_bytes(file_buffer(f)), FILE_MAP_THRESHOLD + 1);
    EXPECT_EQ(buffer_ptr(file_buffer(f))[FILE_MAP_THRESHOLD], 'Z');
    struct stat st;
    ASSERT_EQ(stat(above.c_str(), &st), 0);
    EXPECT_EQ(file_timestamp(f), st.st_mtim.tv_sec);

    // Clearing must reset the mapping and the buffer together, or the buffer would point into
    // unmapped memory.
    file_clear(f);
    EXPECT_EQ(f.mapping, nullptr);
    EXPECT_EQ(buffer_num_bytes(file_buffer(f)), 0u);
    EXPECT_EQ(file_timestamp(f), 0);
}

TEST_F(FileTest, SaveKeepsTheBufferSharedWithTheFileTime)
{
    std::string p = at("saved.bin");
    buffer_t b;
    buffer_init(b);
    buffer_set(b, "payload", 7);
    qx::FileData f;
    ASSERT_TRUE(file_save(f, p.c_str(), b, FILEFLAG_SafeSave));
    EXPECT_EQ(read_raw(p), "payload");
    // The saved bytes are not copied: the handle and b use one memory block, hence the count of 2.
    EXPECT_EQ(buffer_ptr(file_buffer(f)), buffer_ptr(b));
    EXPECT_EQ(memory_refcount(b.mem), 2u);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(file_timestamp(f), st.st_mtim.tv_sec);

    // The folder is missing and no FILEFLAG_CreateDir is given, so the save fails. The handle then
    // gives up its earlier contents, which brings the count back from 2 to 1.
    EXPECT_FALSE(file_save(f, at("no/folder/x").c_str(), b, 0));
    EXPECT_EQ(buffer_num_bytes(file_buffer(f)), 0u);
    EXPECT_EQ(memory_refcount(b.mem), 1u);
    buffer_free(b);

    file_t* block = file_new(qx_tag("res"));
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(file_load(*block, p.c_str()));
    EXPECT_EQ(contents(*block), "payload");
    memory_free(block);  // frees the contents with the block
}

TEST_F(FileTest, TextFileKeepsByteOrderMark)
{
    std::string p = at("t.txt");
    string_t t = string_make("line\n");
    ASSERT_TRUE(filesys_save_text(p.c_str(), t, 0));
    qx::TextFile tf;
    ASSERT_TRUE(textfile_load(tf, p.c_str()));
    const string_t& s = textfile_str(tf);
    // The mark stays part of the loaded string: 3 bytes of mark and 5 of text make a length of 8.
    EXPECT_EQ(std::string(string_cstr(&s), string_length(&s)), "\xEF\xBB\xBFline\n");
    EXPECT_GT(tf.timestamp, 0);
    // A failed load must not leave the earlier text in the object.
    EXPECT_FALSE(textfile_load(tf, at("none").c_str()));
    EXPECT_EQ(string_length(&textfile_str(tf)), 0u);
}

TEST_F(FileTest, EqualComparesWholeContents)
{
    write_raw(at("a"), "same");
    write_raw(at("b"), "same");
    write_raw(at("c"), "same!");
    write_raw(at("d"), "SAME");
    write_raw(at("e1"), "");
    write_raw(at("e2"), "");
    struct Case {
        const char* x;
        const char* y;
        bool equal;
    };
    // "c" differs from "a" by length alone and "d" by letter case at equal length. Two empty files
    // are equal, but a missing file equals nothing, not even itself.
    const Case cases[] = {
        {"a", "a", true}, {"a", "b", true},    {"a", "c", false},   {"a", "d", false},
        {"a", "none", false}, {"none", "none", false}, {"e1", "e2", true}, {"e1", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filesys_equal(at(c.x).c_str(), at(c.y).c_str()), c.equal) << c.x << " " << c.y;
}

TEST_F(FileTest, SharedContentsReloadOnlyWhenTheFileChanged)
{
    std::string p = at("photo.jpg");
    write_raw(p, "first");
    const time_t sec = 1700000000;
    set_mtime(p, sec, 100);

    qx::FileResource r1, r2;
    ASSERT_TRUE(fileresource_load(r1, p.c_str()));
    ASSERT_TRUE(fileresource_is_valid(r1));
    EXPECT_EQ(contents(*fileresource_file(r1)), "first");
    EXPECT_EQ(fileresource_timestamp(r1), uint64_t(sec));
    EXPECT_STREQ(string_cstr(fileresource_name(r1)), p.c_str());
    ASSERT_TRUE(fileresource_load(r2, p.c_str()));
    EXPECT_EQ(fileresource_file(r2), fileresource_file(r1));  // one shared copy
    EXPECT_TRUE(fileresource_version(r2) == fileresource_version(r1));
    // Copied by value before the handles close, so the later counters are measured from a fixed
    // start.
    const qx::Version before = fileresource_version(r1);
    fileresource_close(r1);
    fileresource_close(r2);  // the contents stay in the cache

    // Rewritten within the same second, same size: the nanosecond time tells.
    write_raw(p, "again");
    // The time is set after the write, because writing changes it. "first" and "again" both have 5
    // bytes, so only the step from 100 to 200 ns shows the change.
    set_mtime(p, sec, 200);
    ASSERT_TRUE(fileresource_load(r1, p.c_str()));
    EXPECT_EQ(contents(*fileresource_file(r1)), "again");
    // A reload keeps the identity of the entry and advances its counter by one.
    EXPECT_EQ(fileresource_version(r1).id.load(), before.id.load());
    EXPECT_EQ(fileresource_version(r1).counter.load(), before.counter.load() + 1);
    fileresource_close(r1);

    // Same time to the nanosecond, another size.
    write_raw(p, "longer contents");
    // Here the time stays at 200 ns and only the size moves, from 5 to 15 bytes.
    set_mtime(p, sec, 200);
    ASSERT_TRUE(fileresource_load(r1, p.c_str()));
    EXPECT_EQ(contents(*fileresource_file(r1)), "longer contents");
    EXPECT_EQ(fileresource_version(r1).counter.load(), before.counter.load() + 2);
    fileresource_close(r1);

    // Cached contents must not outlive their file: once it is gone, loading fails and the handle
    // becomes invalid.
    ASSERT_EQ(unlink(p.c_str()), 0);
    EXPECT_FALSE(fileresource_load(r1, p.c_str()));
    EXPECT_FALSE(fileresource_is_valid(r1));
    EXPECT_FALSE(fileresource_load(r1, ""));
}

TEST_F(FileTest, SavePublishesAndPinTravelsToAnotherThread)
{
    std::string p = at("out/notice.json");
    buffer_t b;
    buffer_init(b);
    buffer_set(b, "{}", 2);
    qx::FileResource r;
    ASSERT_TRUE(fileresource_save(r, p.c_str(), FILEFLAG_CreateDir | FILEFLAG_SafeSave, b));
    ASSERT_TRUE(fileresource_is_valid(r));
    EXPECT_EQ(read_raw(p), "{}");
    const file_t* published = fileresource_file(r);
    // The published file shares the caller's memory instead of reading the saved file back.
    EXPECT_EQ(buffer_ptr(file_buffer(*published)), buffer_ptr(b));

    uint64_t id = fileresource_pin(r);
    // Zero is the one value that means no pin; unpinning it is refused further down.
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id >> 32, 1u);  // slot 0 travels with the pin
    // The handle is closed before the thread starts, so the other thread has nothing but the id to
    // find the contents by.
    fileresource_close(r);

    const file_t* seen = nullptr;
    std::thread other([&] {
        context_acquire();
        qx::FileResource u;
        if (fileresource_unpin(u, id))
            seen = fileresource_file(u);
        context_release();
    });
    // Joining first makes the thread's write to seen visible here and keeps the captured locals
    // alive while it runs.
    other.join();
    EXPECT_EQ(seen, published);
    EXPECT_FALSE(fileresource_unpin(r, 0));

    // A failed save drops the shared contents.
    EXPECT_FALSE(fileresource_save(r, at("missing/x").c_str(), 0, b));
    EXPECT_FALSE(fileresource_is_valid(r));
    buffer_free(b);
}

}  // namespace
