#include "connections/ftp/ftp_listing.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::connections::ftp {
namespace {

struct Civil {
  int year, month, day, hour, minute;
};

void expectLocal(const util::Time& t, Civil c) {
  const util::Time::Civil got = t.ToLocal().ToCivil();
  EXPECT_EQ(got.year, c.year);
  EXPECT_EQ(got.month, c.month);
  EXPECT_EQ(got.day, c.day);
  EXPECT_EQ(got.hour, c.hour);
  EXPECT_EQ(got.minute, c.minute);
  EXPECT_EQ(got.second, 0);
}

util::Time utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return *util::Time::FromCivil({y, mo, d, h, mi, s}, 0, 0);
}

TEST(WindowsListingLine, ReadsEveryForm) {
  struct Case {
    const char* line;
    const char* name;
    bool dir;
    std::int64_t size;
    Civil when;
  } cases[] = {
      {"01-15-21  12:30PM  <DIR>  New folder", "New folder", true, 0, {2021, 1, 15, 12, 30}},
      {"01-15-21  12:05AM  1234 a.txt", "a.txt", false, 1234, {2021, 1, 15, 0, 5}},
      {"15.01.2021  22:05  1.234.567 report.pdf", "report.pdf", false, 1234567, {2021, 1, 15, 22, 5}},
      {"01-15-69  10:00AM  1 x", "x", false, 1, {2069, 1, 15, 10, 0}},
      {"01-15-70  01:00PM  1 x", "x", false, 1, {1970, 1, 15, 13, 0}},
      {"02/29/2024  11:59PM  1,234  two  spaces  ", "two  spaces", false, 1234, {2024, 2, 29, 23, 59}},
      {"31/12/1999  00:00  0 zero", "zero", false, 0, {1999, 12, 31, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = parseDirListWindowsLine(c.line);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->IsDir, c.dir);
    EXPECT_EQ(info->Size, c.size);
    EXPECT_EQ(info->Mode.Bits(), c.dir ? (FileMode::kDir | 0777) : 0666u);
    expectLocal(info->ModTime, c.when);
  }
}

TEST(WindowsListingLine, RefusesBrokenLinesWithTheirOwnText) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"total 12", "failed parsing LIST entry: total 12"},
      {"", "failed parsing LIST entry: "},
      {"01-15-21  10:21AM  <DIR>", "failed parsing LIST entry: 01-15-21  10:21AM  <DIR>"},
      {"01-15-21  10:21AM  12ab x", "failed parsing LIST entry size: 12ab"},
      {"01-15-21  10:21AM  -5 x", "failed parsing LIST entry size: -5"},
      {"01-15-21  10:21AM  99999999999999999999 x",
       "failed parsing LIST entry size: 99999999999999999999"},
      {"01-15-21  1021AM  1 x", "failed parsing LIST entry time: 1021"},
      {"01-15-21  13:61  1 x", "failed parsing LIST entry time: 13:61"},
      {"01-15-21  13:05PM  1 x", "failed parsing LIST entry time: 13:05"},
      {"01-15-21  10:21:07AM  1 x", "failed parsing LIST entry time: 10:21:07"},
      {"02-30-99  10:00AM  1 x", "failed parsing LIST entry date: 02-30-99"},
      {"13-01-99  10:00AM  1 x", "failed parsing LIST entry date: 13-01-99"},
      {"2021.01  10:00  1 x", "failed parsing LIST entry date: 2021-01"},
      {"aa-bb-cc  10:00  1 x", "failed parsing LIST entry date: aa-bb-cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = parseDirListWindowsLine(c.line);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), c.error);
  }
  // An absurdly long line is refused without echoing all of it.
  auto huge = parseDirListWindowsLine(std::string(200000, '1'));
  ASSERT_FALSE(huge.ok());
  EXPECT_LT(huge.error().Message().size(), 1000u);
}

TEST(WindowsListing, OneBadLineFailsTheListing) {
  std::string bad;
  auto all = parseDirListWindowsLines("\r\n01-15-21  10:21AM  <DIR>  a\r\n   \r\n01-15-21  10:21AM  5 b\r\n");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Name, "b");
  auto failed = parseDirListWindowsLines("01-15-21  10:21AM  5 b\r\ntotal 12\r\n", &bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(bad, "total 12");
}

TEST(StandardListing, ReadsUnixAndMlsdLines) {
  const util::Time now = utc(2026, 12, 14, 12, 0);
  struct Case {
    const char* line;
    const char* name;
    std::uint32_t mode;
    std::int64_t size;
    util::Time when;
  } cases[] = {
      {"drwxr-xr-x    3 65534      nogroup          4096 Dec 14 11:21 sub", "sub",
       FileMode::kDir | 0755, 0, utc(2026, 12, 14, 11, 21)},
      {"-rw-------    1 65534      nogroup             3 Jan  2  2019 a.txt", "a.txt", 0600, 3,
       utc(2019, 1, 2)},
      {"lrwxrwxrwx    1 u g 5 Dec 14 11:21 link -> a.txt", "link -> a.txt",
       FileMode::kSymlink | 0777, 5, utc(2026, 12, 14, 11, 21)},
      {"-rw-r--r-- 1 owner 12 Mar  1  2020 with  two spaces.txt", "with  two spaces.txt", 0644, 12,
       utc(2020, 3, 1)},
      // Without a year and ahead of now: last year.
      {"-rw-r--r-- 1 o g 1 Dec 31 23:00 late", "late", 0644, 1, utc(2025, 12, 31, 23, 0)},
      {"-rwsr-xr-T 1 o g 18446744073709551 Jun  1  2001 big", "big", 0754, 18446744073709551,
       utc(2001, 6, 1)},
      {"type=file;size=3;modify=20190102030405;UNIX.mode=0600; a b.txt", "a b.txt", 0600, 3,
       utc(2019, 1, 2, 3, 4, 5)},
      {"type=dir;sizd=4096;modify=20261214112118;UNIX.mode=0755; sub", "sub",
       FileMode::kDir | 0755, 0, utc(2026, 12, 14, 11, 21, 18)},
      {"type=OS.unix=slink:;size=5;modify=20261214112118;UNIX.mode=0777; link", "link",
       FileMode::kSymlink | 0777, 5, utc(2026, 12, 14, 11, 21, 18)},
      {"Type=file;Size=7;Modify=20200101000000.5; plain", "plain", 0666, 7, utc(2020, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = ParseListLine(c.line, now);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->Mode.Bits(), c.mode);
    EXPECT_EQ(info->IsDir, (c.mode & FileMode::kDir) != 0);
    EXPECT_EQ(info->Size, c.size);
    EXPECT_TRUE(info->ModTime.Equal(c.when)) << info->ModTime.Rfc3339();
  }
  for (const char* skipped : {"", "total 12", "type=cdir;modify=20200101000000; .",
                              "type=pdir;modify=20200101000000; .."}) {
    auto info = ParseListLine(skipped, now);
    ASSERT_TRUE(info.ok()) << skipped;
    EXPECT_EQ(info->Name, "") << skipped;
  }
}

TEST(StandardListing, RefusesWhatItCannotRead) {
  const util::Time now = utc(2026, 12, 14);
  struct Case {
    const char* line;
    const char* error;
    bool windows;
  } cases[] = {
      {"01-15-21  10:21AM  <DIR>  New folder",
       "failed parsing LIST entry: 01-15-21  10:21AM  <DIR>  New folder", true},
      {"15.01.2021  22:05  1.234.567 report.pdf",
       "failed parsing LIST entry: 15.01.2021  22:05  1.234.567 report.pdf", true},
      {"this line is no listing entry", "failed parsing LIST entry: this line is no listing entry",
       false},
      {"-rw-r--r-- 1 o g 99999999999999999999 Jan  2  2019 x",
       "failed parsing LIST entry size: 99999999999999999999", false},
      {"-rw-r--r-- 1 o g 1 Feb 30  2019 x", "failed parsing LIST entry date: Feb 30  2019", false},
      {"-rw-r--r-- 1 o g 1 Jan  2  2019 ", "failed parsing LIST entry: -rw-r--r-- 1 o g 1 Jan  2  2019 ",
       false},
      {"type=file;size=x; a", "failed parsing LIST entry size: x", false},
      {"type=file;modify=2021; a", "invalid file time: 2021", false},
      {"size=1; untyped", "failed parsing LIST entry: size=1; untyped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = ParseListLine(c.line, now);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), c.error);
    EXPECT_EQ(isWindDirFormatError(info.error().Message()), c.windows);
  }
  auto listing = ParseStandardListing("total 1\r\n-rw-r--r-- 1 o g 1 Jan  2  2019 x\r\nnonsense\r\n", now);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().Message(), "failed parsing LIST entry: nonsense");
}

TEST(FtpTime, ParsesMdtmAnswers) {
  struct Case {
    const char* text;
    util::Time want;  // zero: an error
  } cases[] = {
      {"20210102030405.123", utc(2021, 1, 2, 3, 4, 5)},
      {"20210102030405", utc(2021, 1, 2, 3, 4, 5)},
      {"20210102", utc(2021, 1, 2)},
      {"2021010203", utc(2021, 1, 2, 3)},
      {"2021", {}},
      {"2021010x", {}},
      {"20210230", {}},
      {"20211302", {}},
      {"20210102256000", {}},
      {"-0210102", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseFtpTime(c.text);
    if (c.want.IsZero()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), std::string("invalid file time: ") + c.text);
    } else {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_TRUE(t->Equal(c.want)) << t->Rfc3339();
      EXPECT_EQ(t->OffsetSeconds(), 0);
    }
  }
  const util::Time plusTwo = *util::Time::FromCivil({2021, 1, 2, 1, 4, 5}, 0, 2 * 3600);
  EXPECT_EQ(ftpTime(plusTwo), "20210101230405");
}

TEST(FtpReplies, FeaturesQuotedPathsAndNames) {
  const auto f = parseFeatures(
      "Extensions supported:\n UTF8\n mdtm\n MLST type*;size*;modify*;\n SITE UTIME\nEnd.");
  EXPECT_EQ(f.size(), 4u);
  EXPECT_EQ(f.at("MDTM"), "");
  EXPECT_EQ(f.at("MLST"), "type*;size*;modify*;");
  EXPECT_EQ(f.at("SITE"), "UTIME");
  EXPECT_EQ(f.count("END."), 0u);

  EXPECT_EQ(parseQuotedPath("\"/home/a \"\"b\"\"\" is your current location"), "/home/a \"b\"");
  EXPECT_EQ(parseQuotedPath("no quotes"), "");
  EXPECT_EQ(parseQuotedPath("\"unterminated"), "");

  EXPECT_EQ(stripLinkTarget("link -> a.txt"), "link");
  EXPECT_EQ(stripLinkTarget("->x"), "->x");
  EXPECT_EQ(stripLinkTarget("plain"), "plain");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(isUsableName(bad)) << bad;
  for (const char* good : {"a", "...", ".hidden", "a b"}) EXPECT_TRUE(isUsableName(good)) << good;
}

}  // namespace
}  // namespace quorvane::connections::ftp
