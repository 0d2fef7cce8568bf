// Exact bytes of the line drawings.
#include "ctl_paste.h"
#include "ctl_render.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace linenoise;

namespace {

class Render : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd_ = memfd_create("render", 0);
        st.out_fd = fd_;
        st.prompt = "quillary> ";  // width 10
        st.columns = 80;
    }
    void TearDown() override { close(fd_); }

    // What the drawings since the last call wrote.
    std::string drawn()
    {
        std::string s;
        off_t end = lseek(fd_, 0, SEEK_END);
        s.resize(size_t(end));
        pread(fd_, s.data(), s.size(), 0);
        ftruncate(fd_, 0);
        lseek(fd_, 0, SEEK_SET);
        return s;
    }

    State st;
    int fd_ = -1;
};

}  // namespace

TEST_F(Render, SingleRowScrollsToKeepTheCursorVisible)
{
    st.buffer = std::string(69, 'a') + "b";
    st.cursor = st.buffer.size();
    refresh(st);
    EXPECT_EQ(drawn(), "\rquillary> " + std::string(68, 'a') + "b\x1b[0K\r\x1b[79C");

    st.cursor = 0;  // pw + tw = 80 fits
    refresh(st);
    EXPECT_EQ(drawn(), "\rquillary> " + std::string(69, 'a') + "b\x1b[0K\r\x1b[10C");
}

TEST_F(Render, WideCharacterAtTheEdgeIsDroppedWhole)
{
    st.buffer = std::string(69, 'a') + "\xE4\xB8\xAD";  // 69 + 2 columns
    st.cursor = 0;
    refresh(st);
    EXPECT_EQ(drawn(), "\rquillary> " + std::string(69, 'a') + "\x1b[0K\r\x1b[10C");
}

TEST_F(Render, MultiRow)
{
    st.buffer = "ab\ncd";
    st.cursor = st.buffer.size();
    refresh(st);
    EXPECT_EQ(drawn(), "\r\x1b[0Kquillary> ab\r\ncd\r\x1b[2C");
    EXPECT_EQ(st.rows, 2u);
    EXPECT_EQ(st.cursor_row, 2);

    // Cursor on the first row: the second redraw first erases both rows.
    st.cursor = 1;
    refresh(st);
    EXPECT_EQ(drawn(), "\r\x1b[0K\x1b[1A\r\x1b[0Kquillary> ab\r\ncd\x1b[1A\r\x1b[11C");
    EXPECT_EQ(st.cursor_row, 1);

    // Deleting the newline: the old rows are erased from the last one
    // upwards, then one row is drawn on top.
    st.buffer = "abcd";
    st.cursor = 2;
    refresh(st);
    EXPECT_EQ(drawn(), "\x1b[1B\r\x1b[0K\x1b[1A\r\x1b[0K" "\rquillary> abcd\x1b[0K\r\x1b[12C");
    EXPECT_EQ(st.rows, 0u);
    EXPECT_EQ(st.cursor_row, 1);
}

TEST_F(Render, MultiRowWrapsAndPlacesACursorPastTheMargin)
{
    st.columns = 20;
    const std::string full = "01234567890123456789";  // fills its row exactly
    st.buffer = "xy\n" + full;
    st.cursor = st.buffer.size();
    refresh(st);
    EXPECT_EQ(drawn(), "\r\x1b[0Kquillary> xy\r\n" + full + "\n\r\r");
    EXPECT_EQ(st.rows, 3u);
    EXPECT_EQ(st.cursor_row, 3);

    // A first line wider than the terminal wraps: the cursor on it is found
    // by its column.
    st.buffer = "0123456789abcde\nxy";  // 10 + 15 columns: two rows
    st.cursor = 12;
    refresh(st);
    EXPECT_EQ(drawn(), "\r\x1b[0K\x1b[1A\r\x1b[0K\x1b[1A\r\x1b[0Kquillary> 0123456789abcde\r\nxy"
                       "\x1b[1A\r\x1b[2C");
    EXPECT_EQ(st.rows, 3u);
    EXPECT_EQ(st.cursor_row, 2);
}

TEST_F(Render, PlaceholdersStandInForRegions)
{
    st.buffer = "a" + std::string(250, 'p') + "b";
    add_paste_region(st, 1, 251);

    std::string text;
    size_t cursor = 0;
    const struct {
        size_t cursor;
        size_t shown;
    } cases[] = {
        {0, 0}, {1, 1}, {100, 27}, {251, 27}, {252, 28},
    };
    for (auto c : cases) {
        st.cursor = c.cursor;
        display_text(st, text, cursor);
        EXPECT_EQ(text, "a[... 250 pasted chars ...]b");
        EXPECT_EQ(cursor, c.shown) << c.cursor;
    }

    st.cursor = 251;
    refresh(st);
    EXPECT_EQ(drawn(), "\rquillary> a[... 250 pasted chars ...]b\x1b[0K\r\x1b[37C");
}

TEST_F(Render, RegionBookkeeping)
{
    st.buffer = std::string(40, 'x');
    add_paste_region(st, 20, 30);
    add_paste_region(st, 5, 10);
    add_paste_region(st, 12, 12);  // empty: ignored
    ASSERT_EQ(st.paste_regions.size(), 2u);
    EXPECT_EQ(st.paste_regions[0].start, 5u);

    drop_paste_regions(st, 0, 2);  // before both: they move down
    EXPECT_EQ(st.paste_regions[0].start, 3u);
    EXPECT_EQ(st.paste_regions[1].end, 28u);
    drop_paste_regions(st, 7, 1);  // touches the first: it goes
    ASSERT_EQ(st.paste_regions.size(), 1u);

    st.cursor = 20;  // typing inside the region dissolves it
    ASSERT_TRUE(insert_text(st, "y", 1));
    EXPECT_TRUE(st.paste_regions.empty());
    EXPECT_FALSE(insert_text(st, "z", kMaxLine));
}

TEST_F(Render, CollapsedMultiLineEntry)
{
    st.buffer = "first line of it\nsecond line of the entry";
    Placeholder ph;
    ASSERT_TRUE(collapse_recalled(st, ph));
    EXPECT_EQ(ph.start, 8u);
    EXPECT_EQ(ph.end, st.buffer.size() - 8);
    EXPECT_EQ(ph.text, "[... 2 pasted lines ...]");

    st.buffer = "ab\n" + std::string(30, 'c');  // newline among the first eight
    ASSERT_TRUE(collapse_recalled(st, ph));
    EXPECT_EQ(ph.start, 0u);

    st.buffer = std::string(199, 'c');
    EXPECT_FALSE(collapse_recalled(st, ph));
}
