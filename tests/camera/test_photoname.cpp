// The photo-name template, row by row, at a fixed instant: 2026-03-04 05:06:07.089.
#include "qx/camera/photoname.h"
#include "qx/core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// Rows name only the inputs they change; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Expands photo-name templates and compares the names with expected text. Most tests pass rows to
// run, which calls expand with the fixed instant; expand turns the inputs into the library's
// strings and card and returns the resulting name. Without an instant it uses the entry point that
// reads the clock. Other tests cover the captured time zone, unclosed brackets, random templates
// and concurrent calls. Where a template expands to nothing usable, the name falls back to LMP_
// and the sequence number, hence the many rows expecting LMP_12.
const char* const k_card = "BEGIN:VCARD\nFN:Ann Lee\nN:Lee;Ann\nEND:VCARD\n";

// Designated initialisers must follow the declaration order, so moving a member can break rows
// that name several. The extension is empty by default, which keeps it out of the expected names
// unless a row sets it.
struct Inputs {
    std::string application = "capture";
    std::string session;
    std::string tag = "tag1";
    std::string barcode;
    std::string camera = "front";
    std::string serial = "SN42";
    std::string group = "ring A";
    std::string original = "DSC_0001.JPG";
    std::string extension;
    uint32_t session_num = 2;
    uint32_t sequence_num = 12;
    uint32_t batch_num = 5;
    bool spaces = false;
};

std::string expand(const std::string& templ, const Inputs& in, const datetime_t* now)
{
    // Passes the size along, so a NUL inside a template or session reaches the expansion.
    auto s = [](const std::string& t) { return string_make_n(t.data(), t.size()); };
    const string_t t = s(templ), app = s(in.application), session = s(in.session), tag = s(in.tag),
                   barcode = s(in.barcode), camera = s(in.camera), serial = s(in.serial), group = s(in.group),
                   original = s(in.original), extension = s(in.extension);
    vcard_t card;
    vcard_init(card);
    vcard_parse(card, &barcode);
    string_t out;
    string_init(&out);
    // Text left from an earlier use must be replaced, not added to.
    string_set_cstr(&out, "previous text");
    if (now)
        photoname_expand_at(*now, &out, &t, &app, &session, &tag, &barcode, &camera, &serial, &group, &original,
                            &extension, in.session_num, in.sequence_num, in.batch_num, card, in.spaces);
    else
        photoname_expand(&out, &t, &app, &session, &tag, &barcode, &camera, &serial, &group, &original, &extension,
                         in.session_num, in.sequence_num, in.batch_num, card, in.spaces);
    std::string result(out.cstr, size_t(out.length));
    string_free(&out);
    vcard_free(card);
    return result;
}

datetime_t fixed_instant()
{
    datetime_t now;
    datetime_init(now);
    // The last argument is in microseconds: 89000 is the 089 that [M] prints.
    datetime_set(now, 2026, 3, 4, 5, 6, 7, 89000);
    return now;
}

struct Row {
    std::string templ;
    Inputs in;
    std::string expected;
};

void run(const std::vector<Row>& rows)
{
    const datetime_t now = fixed_instant();
    for (const Row& r : rows) {
        SCOPED_TRACE("template \"" + r.templ + "\"");
        EXPECT_EQ(expand(r.templ, r.in, &now), r.expected);
    }
}

}  // namespace

TEST(PhotoName, TokensWidthsAndTheExtension)
{
    // A width pads numbers with zeros on the left, or with blanks on the right when negative; text
    // is padded on the right either way. [S40] yields 30 zeros and 12, since widths stop at 32.
    // Blanks turn into underscores unless spaces are allowed. The extension is left off where the
    // name so far ends in a dot and [e] or [E] closes the template: IMG.[E]x and IMG_[E] still get
    // .jpg.
    run({
        {"LMP_[S]", {.extension = ".JPG"}, "LMP_12.JPG"},
        {"[S4]", {}, "0012"},
        {"[S40]", {}, std::string(30, '0') + "12"},
        {"[S-4]", {}, "12__"},
        {"[S-4]", {.spaces = true}, "12  "},
        {"[N10]", {.session = "abc"}, "abc_______"},
        {"[N-5]", {.session = "abc"}, "abc__"},
        {"[N2]", {.session = "abcdef"}, "abcdef"},  // never cut
        {"[S 3]", {}, "012"},                       // leading blanks
        {"[S+3]", {}, "012"},
        {"[S0x5]", {}, "00012"},  // hexadecimal
        {"[S010]", {}, "00000012"},  // octal
        {"[S08]", {}, "12"},         // not a number in C notation: an argument, which S ignores
        {"[s]_[b]_[i]", {}, "12_5_2"},
        {"[A]-[U]-[C]-[X]-[G]-[O]", {.spaces = true}, "capture-tag1-front-SN42-ring A-DSC_0001"},
        {"[o]", {.original = "archive.tar.gz"}, "archive.tar"},
        {"[o]", {.original = "NOEXT"}, "NOEXT"},
        {"", {.extension = ".jpg", .sequence_num = 7}, "LMP_7.jpg"},
        {"IMG.[e]", {.extension = ".JPG"}, "IMG.jpg"},
        {"IMG.[E]", {.extension = ".jpg"}, "IMG.JPG"},
        {"IMG_[E]", {.extension = ".jpg"}, "IMG_JPG.jpg"},
        {"IMG.[E]x", {.extension = ".jpg"}, "IMG.JPGx.jpg"},
        {"IMG.[E][S]", {.extension = ".jpg"}, "IMG.JPG12.jpg"},
        {"[N][e]", {.session = "a.", .extension = ".RAW"}, "a.raw"},  // a value's dot counts too
        {"photos/", {.extension = ".jpg"}, "photos/.jpg"},
        {"/[N]/", {.session = "s", .extension = ".jpg"}, "s/.jpg"},
    });
}

TEST(PhotoName, DateAndTimeShowTheOneInstant)
{
    // [D/] puts slashes into the name and so makes folders, while the colons of [T:] become
    // underscores. With % the argument is a strftime format; 4 March 2026 is day 31 + 28 + 4 = 63.
    // When the time text is too long the token yields nothing, and the name falls back to LMP_12.
    run({
        {"[D]", {}, "20260304"},
        {"[D-]", {}, "2026-03-04"},
        {"[d7]", {}, "20260304"},  // D ignores the width
        {"[D/]_[S]", {.extension = ".jpg", .sequence_num = 3}, "2026/03/04_3.jpg"},
        {"[T]", {}, "050607"},
        {"[T:]", {}, "05_06_07"},  // the separator is mapped like any ':'
        {"[T%H%M]", {}, "0506"},
        {"[T%Y-%j]", {}, "2026-063"},  // the day of the year comes from the local date
        {"[T%c%c%c%c%c]", {}, "LMP_12"},  // more than 99 bytes: nothing
        {"[M]", {}, "089"},
        {"[D][T][M]", {}, "20260304050607089"},
    });
}

// A name's date, time and zone are the program's, whatever zone the process has been given since
// (a script's TZ and tzset): the same instant gives the same name.
TEST(PhotoName, DateTimeAndZoneStayInTheProgramsZone)
{
    const char* tz = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = tz ? tz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // Fixes the program's zone as CET; later changes to TZ must not show in the names.
    time_zone_capture();
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    const std::string templ = "[D-]_[T%H%M%z%Z%a%j]";
    const time_t seconds = time_t(datetime_timestamp(now, TIMEUNIT_Seconds));
    tm local = {};
    ASSERT_TRUE(localtime_r(&seconds, &local));
    char expected[64];
    // Computed by the C library while TZ is still CET, as the reference for all three expansions.
    ASSERT_GT(strftime(expected, sizeof expected, "%Y-%m-%d_%H%M%z%Z%a%j", &local), 0u);
    EXPECT_EQ(expand(templ, {}, &now), expected);

    setenv("TZ", "XYZ-9", 1);  // nine hours east of UTC, eight or seven from CET
    tzset();
    EXPECT_EQ(expand(templ, {}, &now), expected);
    datetime_t again;
    datetime_init(again);
    // Building a datetime from the bare timestamp must also use the captured zone, not the one
    // tzset has just installed.
    datetime_set_timestamp(again, now.timestamp, TIMEUNIT_Microseconds);
    EXPECT_EQ(expand(templ, {}, &again), expected);

    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Captured again after the environment is restored, or later tests in the process would keep
    // CET.
    time_zone_capture();
}

TEST(PhotoName, BarcodeAndCardFields)
{
    // For a card, [Z] gives just the word VCARD and ignores the width, while ORDER-77 is padded
    // from 8 to 10 characters. Field names match in either case. A field the card lacks, or one
    // asked of a barcode that is no card, expands to nothing.
    run({
        {"[Z]", {.barcode = k_card}, "VCARD"},
        {"[Z10]", {.barcode = k_card}, "VCARD"},  // never widened
        {"[ZFN]", {.barcode = k_card}, "Ann_Lee"},
        {"[ZFN]", {.barcode = k_card, .spaces = true}, "Ann Lee"},
        {"[zfn]", {.barcode = k_card, .spaces = true}, "Ann Lee"},
        {"[ZN]", {.barcode = k_card}, "Lee;Ann"},  // a one-character argument arrives as the separator
        {"[ZTEL]", {.barcode = k_card}, "LMP_12"},
        {"[ZFN]", {.barcode = "ORDER-77"}, "LMP_12"},
        {"[Z]", {.barcode = "ORDER-77"}, "ORDER-77"},
        {"[Z10]", {.barcode = "ORDER-77"}, "ORDER-77__"},
    });
}

TEST(PhotoName, CharactersAndLiterals)
{
    // Control bytes and colons in values become underscores, but the literal punctuation passes.
    // Unknown or unfinished tokens stay as text, as does one whose argument exceeds 40 characters.
    // Two rows give an explicit length because they hold a NUL, and one literal is split after
    // \x7f since the c would otherwise be read as another hex digit.
    run({
        {"[N]", {.session = "a:b c"}, "a_b_c"},
        {"[N]", {.session = "a:b c", .spaces = true}, "a_b c"},
        {"[N]", {.session = "Zo\xc3\xab \xe6\x97\xa5"}, "Zo\xc3\xab_\xe6\x97\xa5"},
        {"[N]", {.session = std::string("a\tb\x7f" "c\0d", 7)}, "a_b_c_d"},
        {"<*?|>\"", {}, "<*?|>\""},
        {"[Q]", {}, "[Q]"},
        {"[]", {}, "[]"},
        {"abc[", {}, "abc["},
        {"[A", {}, "[A"},
        {"[F3]", {}, "[F3]"},
        {"[N" + std::string(41, 'x') + "]", {}, "[N" + std::string(41, 'x') + "]"},  // argument too long
        {"[N" + std::string(40, 'x') + "]", {.session = "s"}, "s"},
        {"[[S]]", {}, "[12]"},
        {std::string("[D\0]", 4), {}, "2026_03_04"},  // even a NUL is a separator, mapped like any control
    });
}

// Editors refuse a template with an unclosed '[': expanded, it would stay in every name as text.
TEST(PhotoName, UnclosedBracketsAreFound)
{
    struct Case {
        const char* templ;
        bool closed;
        // Position of the first bracket left open, checked only when closed is false. [S4 [B]
        // gives 0, because its one ] closes the second bracket.
        uint64_t offset;
    } const cases[] = {
        {"LMP_[S]", true, 0},       {"", true, 0},          {"[[S]]", true, 0},   {"a]b", true, 0},
        {"[Q]", true, 0},           {"LMP_[S4", false, 4},  {"[S4 [B]", false, 0}, {"[S]_[", false, 4},
        {"a]b[", false, 3},         {"[[S]", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templ);
        const string_t templ = string_make(c.templ);
        uint64_t offset = 99;
        EXPECT_EQ(photoname_template_is_closed(&templ, &offset), c.closed);
        if (!c.closed)
            EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(photoname_template_is_closed(&templ, nullptr), c.closed);
    }
}

// Widths are clamped both ways, and names never leave the folder they are stored below.
TEST(PhotoName, HostileInputStaysBounded)
{
    // Oversized widths shrink to 32 characters in all: 12 plus 30 blanks, or a plus 31. Empty, .
    // and .. components are dropped, so ../../x before /[S] leaves x/12.jpg.
    run({
        {"[S-2000000000]", {.spaces = true}, "12" + std::string(30, ' ')},
        {"[N-9999999999999999999]", {.session = "a", .spaces = true}, "a" + std::string(31, ' ')},
        {"[S99999999999999999999999]", {}, "12"},  // too long for a width: an argument
        {"[N]/[S]", {.session = "../../x", .extension = ".jpg"}, "x/12.jpg"},
        {"[N]", {.session = "..", .extension = ".jpg"}, "...jpg"},  // one harmless component
        {"[N]", {.session = ".."}, "LMP_12"},
        {"[N]/[N]", {.session = "."}, "LMP_12"},
        {"../[S]", {}, "12"},
        {"a//./b", {}, "a/b"},
        {"[N]\\[S]", {.session = ".."}, "12"},
        {"a\\b", {}, "a\\b"},
        {"[N]", {.session = "/", .extension = "/../.jpg"}, ".jpg"},
    });
    // A template that multiplies a long value stops at the cap.
    std::string repeated;
    for (int i = 0; i < 1000; ++i)
        repeated += "[N]";
    const datetime_t now = fixed_instant();
    const std::string name = expand(repeated, {.session = std::string(100, 'n'), .extension = ".jpg"}, &now);
    // The 4 is for .jpg: the extension is added on top of the cap, so a shortened name keeps it.
    EXPECT_LE(name.size(), PHOTONAME_MAX_BYTES + 4);
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
}

// Whatever the template, the name is non-empty, has no ':' or control byte and no empty, "." or ".."
// component, so it can always be joined below a folder.
TEST(PhotoName, RandomTemplatesGiveCleanNames)
{
    const char alphabet[] = "[]SNDTZEeQ0x-+ 9./\\:%Y\x01";
    const datetime_t now = fixed_instant();
    uint32_t seed = 12345;
    // Drops the low 16 bits, which in a generator of this kind repeat with short periods.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 20000; ++i) {
        std::string templ(next() % 24, ' ');
        for (char& c : templ)
            c = alphabet[next() % (sizeof(alphabet) - 1)];
        // With .. as the session, an expanded [N] brings a parent component into the name.
        const std::string name = expand(templ, {.session = "..", .extension = next() % 2 ? ".jpg" : ""}, &now);
        SCOPED_TRACE("template \"" + templ + "\" gave \"" + name + "\"");
        ASSERT_FALSE(name.empty());
        for (char c : name)
            ASSERT_TRUE(c != ':' && static_cast<unsigned char>(c) >= 32 && c != 127);
        size_t start = 0;
        // The <= lets a trailing separator count: for a/ the second round starts at the end, takes
        // an empty part and fails. For a plain a, start becomes 2 and the loop ends.
        while (start <= name.size()) {
            size_t end = name.find_first_of("/\\", start);
            if (end == std::string::npos)
                end = name.size();
            const std::string part = name.substr(start, end - start);
            ASSERT_TRUE(!part.empty() && part != "." && part != "..");
            start = end + 1;
        }
    }
}

TEST(PhotoName, ClockAndThreads)
{
    const std::string date = expand("[D]", {}, nullptr);
    ASSERT_EQ(date.size(), 8u);
    EXPECT_EQ(date.substr(0, 2), "20");

    std::vector<std::thread> threads;
    // One int per thread, so the threads write to separate elements without a lock; the counts are
    // read after the join.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            const datetime_t now = fixed_instant();
            for (uint32_t i = 0; i < 2000; ++i) {
                const std::string name =
                    expand("[N]_[S5]", {.session = "t" + std::to_string(t), .extension = ".jpg", .sequence_num = i},
                           &now);
                char expected[32];
                snprintf(expected, sizeof(expected), "t%d_%05u.jpg", t, i);
                wrong[size_t(t)] += name != expected;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
