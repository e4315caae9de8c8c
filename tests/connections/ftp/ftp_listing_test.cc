/*
 * Checks how the text an FTP server sends back becomes folder entries, times, feature tables and
 * names. The listing parsers share one rule: a line that cannot be read but shows a name stays in
 * the listing with its error, while one without a name fails the whole listing. Windows lines are
 * compared in local time, Unix and MLSD lines in UTC against a fixed now, so the results do not
 * hang on the day of the run. The last tests cover the time and reply helpers.
 */
#include "connections/ftp/ftp_listing.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::connections::ftp {
namespace {

struct Civil {
  int year, month, day, hour, minute;
};

// Windows lines carry a wall-clock time without a zone, read as local time, so the comparison goes
// back through ToLocal instead of assuming a zone. They show no seconds, hence the 0.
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
  // With AM or PM the month comes first, in the 24-hour lines the day does: 02/29/2024 is 29
  // February, 31/12/1999 is 31 December. Two-digit years turn at 70, so 69 is 2069 and 70 is 1970.
  // 12:05AM becomes 0:05 and 12:30PM stays 12:30. Dots and commas in sizes are thousands marks, so
  // 1.234.567 is 1234567. A name loses its trailing spaces but keeps the inner ones.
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
    // These lines show no permissions, so folders get 0777 and files 0666.
    EXPECT_EQ(info->Mode.Bits(), c.dir ? (FileMode::kDir | 0777) : 0666u);
    expectLocal(info->ModTime, c.when);
  }
}

constexpr std::string_view kUnreadable = "listing entry could not be read: ";

TEST(WindowsListingLine, BrokenLinesKeepTheirNameAndSayWhy) {
  const std::string longName(70 * 1024, 'n');
  // The reason quotes what was refused, slightly tidied: 1021AM is reported as 1021 and 2021.01 as
  // 2021-01. With AM or PM the hour may not pass 12, so 13:05PM fails, and 13-01-99 fails because
  // 13 would be the month. The text before longName is 21 bytes, making a line of 71680 + 21 =
  // 71701, over the limit of 65536.
  struct Case {
    std::string line;
    std::string name;  // empty: the line shows none
    std::string reason;
  } cases[] = {
      {"01-15-21  10:21AM  12ab x", "x", "invalid size 12ab"},
      {"01-15-21  10:21AM  -5 x", "x", "invalid size -5"},
      {"01-15-21  10:21AM  99999999999999999999 x", "x", "invalid size 99999999999999999999"},
      {"01-15-21  1021AM  1 x", "x", "invalid time 1021"},
      {"01-15-21  13:61  1 x", "x", "invalid time 13:61"},
      {"01-15-21  13:05PM  1 x", "x", "invalid time 13:05"},
      {"01-15-21  10:21:07AM  1 x", "x", "invalid time 10:21:07"},
      {"02-30-99  10:00AM  1 x", "x", "invalid date 02-30-99"},
      {"13-01-99  10:00AM  <DIR>  d", "d", "invalid date 13-01-99"},
      {"2021.01  10:00  1 x", "x", "invalid date 2021-01"},
      {"aa-bb-cc  10:00  1 x", "x", "invalid date aa-bb-cc"},
      {"01-15-21  10:21AM  5 a\rb", "a\rb", "name holds a carriage return"},
      {"01-15-21  10:21AM  5 " + longName, longName,
       "line of " + std::to_string(longName.size() + 21) + " bytes is longer than 65536"},
      {"total 12", "", "total 12"},
      {"01-15-21  10:21AM  <DIR>", "", "01-15-21  10:21AM  <DIR>"},
      // Echoed in part only.
      {std::string(200000, '1'), "", std::string(200, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    auto info = parseDirListWindowsLine(c.line);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), std::string(kUnreadable) + c.reason);
    std::string bad;
    // The single-line parser refuses the line outright; the listing parser must keep it as an
    // entry when it shows a name, with the same message.
    auto listing = parseDirListWindowsLines(c.line, &bad);
    if (c.name.empty()) {
      ASSERT_FALSE(listing.ok());
      EXPECT_EQ(listing.error().Message(), info.error().Message());
      // bad gets more of the line than the message does: of the 200000 digits it holds 1024, the
      // message 200.
      EXPECT_EQ(bad, c.line.substr(0, 1024));
      continue;
    }
    ASSERT_TRUE(listing.ok()) << listing.error().Message();
    ASSERT_EQ(listing->size(), 1u);
    const ListedEntry& e = (*listing)[0];
    EXPECT_EQ(e.info.Name, c.name);
    // The broken date does not hide the DIR mark, so d is still a folder.
    EXPECT_EQ(e.info.IsDir, c.name == "d");
    EXPECT_EQ(e.error.Message(), info.error().Message());
  }
  // An empty line is an error here, though the listing parser skips it.
  EXPECT_FALSE(parseDirListWindowsLine("").ok());
}

TEST(WindowsListing, BadLinesAreListedWithTheirErrorUnlessTheyShowNoName) {
  // Of the five lines, one is empty and one holds only spaces; they yield neither entry nor error,
  // which leaves three. The impossible date of b does not stop c from being read.
  auto all = parseDirListWindowsLines(
      "\r\n01-15-21  10:21AM  <DIR>  a\r\n   \r\n02-30-21  10:21AM  5 b\r\n"
      "01-15-21  10:21AM  5 c\r\n");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].info.Name, "a");
  EXPECT_FALSE((*all)[0].error);
  EXPECT_EQ((*all)[1].info.Name, "b");
  EXPECT_EQ((*all)[1].error.Message(), std::string(kUnreadable) + "invalid date 02-30-21");
  EXPECT_EQ((*all)[2].info.Name, "c");
  EXPECT_EQ((*all)[2].info.Size, 5);
  std::string bad;
  auto failed = parseDirListWindowsLines("01-15-21  10:21AM  5 b\r\ntotal 12\r\n", &bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(bad, "total 12");
}

TEST(StandardListing, ReadsUnixAndMlsdLines) {
  // Lines without a year are placed by this moment: Dec 14 11:21 lies before it and stays in 2026,
  // Dec 31 23:00 would lie ahead and becomes 2025.
  const util::Time now = utc(2026, 12, 14, 12, 0);
  // Folders report size 0 whatever the line says. In -rwsr-xr-T the s counts as an execute bit and
  // the T does not, giving 0754 with no bit for either special flag. Unix lines may lack the group
  // column. A link's name keeps its arrow and target here; stripLinkTarget can cut them off. MLSD
  // fact names match in either case, a file without a mode gets 0666, and a fraction of a second
  // is dropped.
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
  // Totals, the folder itself and its parent are no failures: they come back ok with an empty
  // name, which a caller must take as nothing to list.
  for (const char* skipped : {"", "total 12", "type=cdir;modify=20200101000000; .",
                              "type=pdir;modify=20200101000000; .."}) {
    auto info = ParseListLine(skipped, now);
    ASSERT_TRUE(info.ok()) << skipped;
    EXPECT_EQ(info->Name, "") << skipped;
  }
}

TEST(StandardListing, LinesThatCannotBeReadKeepTheNameTheyShow) {
  const util::Time now = utc(2026, 12, 14);
  const std::string longName(70 * 1024, 'n');
  const std::string longUnix = "-rw-r--r-- 1 o g 1 Jan  2  2019 " + longName;
  const std::string longMlsd = "type=file;size=1; " + longName;
  // Sizes have to fit a signed 64-bit number: 9223372036854775808 is one past its top. A Unix line
  // keeps the permissions it shows, while an MLSD line without a usable mode falls back to 0666,
  // or 0777 for a folder. 0999 fails because 9 is no octal digit.
  struct Case {
    std::string line;
    std::string name;  // empty: the line shows none
    std::uint32_t mode;
    std::string reason;
    bool windows = false;  // the refusal reads as an MS-DOS style line
  } cases[] = {
      {"-rw-r--r-- 1 o g -5 Jan  2  2019 neg", "neg", 0644, "invalid size -5"},
      {"-rw-r--r-- 1 o g 99999999999999999999 Jan  2  2019 x", "x", 0644,
       "invalid size 99999999999999999999"},
      {"-rw-r--r-- 1 o g 9223372036854775808 Jan  2  2019 x", "x", 0644,
       "invalid size 9223372036854775808"},
      {"-rw-r--r-- 1 o g 12K Jan  2  2019 x", "x", 0644, "invalid size 12K"},
      {"drwxr-x--- 2 o g 1 Feb 30  2019 folder", "folder", FileMode::kDir | 0750,
       "invalid date Feb 30  2019"},
      {"-rw-r--r-- 1 o g 1 Jan 32 10:00 x", "x", 0644, "invalid date Jan 32 10:00"},
      {"-rw-r--r-- 1 o g 1 Jan  2 24:00 x", "x", 0644, "invalid date Jan  2 24:00"},
      {"-rw-r--r-- 1 o g 1 Jan  2  2019 a\rb", "a\rb", 0644, "name holds a carriage return"},
      {"-rw-r--r-- 1 o g 1 Jan  2  2019 \rx", "\rx", 0644, "name holds a carriage return"},
      {longUnix, longName, 0644,
       "line of " + std::to_string(longUnix.size()) + " bytes is longer than 65536"},
      {"type=file;size=-5; neg", "neg", 0666, "invalid size -5"},
      {"type=file;size=18446744073709551616; x", "x", 0666, "invalid size 18446744073709551616"},
      {"type=file;size=x; a", "a", 0666, "invalid size x"},
      // The type comes after the fact that fails: the entry is still a folder.
      {"modify=20211301000000;type=dir; d", "d", FileMode::kDir | 0777,
       "invalid time 20211301000000"},
      {"type=file;modify=20210230000000; x", "x", 0666, "invalid time 20210230000000"},
      {"type=file;modify=2021; a", "a", 0666, "invalid time 2021"},
      {"type=file;UNIX.mode=0999; a", "a", 0666, "invalid mode 0999"},
      {"type=file;perm; a", "a", 0666, "invalid fact perm"},
      {"size=1; untyped", "untyped", 0666, "no type fact"},
      {"type=file;size=1; a\rb", "a\rb", 0666, "name holds a carriage return"},
      {longMlsd, longName, 0666,
       "line of " + std::to_string(longMlsd.size()) + " bytes is longer than 65536"},
      // Too short or in no known form: no name to keep.
      {"-rw-r--r-- 1 o g 1 Jan  2  2019 ", "", 0, "-rw-r--r-- 1 o g 1 Jan  2  2019 "},
      {"-rw-r--r-- 1 o g 1 Jan  2", "", 0, "-rw-r--r-- 1 o g 1 Jan  2"},
      {"drwx", "", 0, "drwx"},
      {"type=file;size=1;", "", 0, "type=file;size=1;"},
      {"this line is no listing entry", "", 0, "this line is no listing entry"},
      {"01-15-21  10:21AM  <DIR>  New folder", "", 0, "01-15-21  10:21AM  <DIR>  New folder", true},
      {"15.01.2021  22:05  1.234.567 report.pdf", "", 0, "15.01.2021  22:05  1.234.567 report.pdf",
       true},
      {std::string(100000, 'x'), "", 0, std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const ListedEntry e = ReadListLine(c.line, now);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error.Message(), std::string(kUnreadable) + c.reason);
    EXPECT_EQ(isWindDirFormatError(e.error.Message()), c.windows);
    EXPECT_EQ(e.info.Name, c.name);
    // Size and time stay zero even where the line's own could be read: the size=1 of untyped comes
    // back as 0.
    if (!c.name.empty()) {
      EXPECT_EQ(e.info.Mode.Bits(), c.mode);
      EXPECT_EQ(e.info.IsDir, (c.mode & FileMode::kDir) != 0);
      EXPECT_EQ(e.info.Size, 0);
      EXPECT_TRUE(e.info.ModTime.IsZero());
    }
    EXPECT_EQ(ParseListLine(c.line, now).error().Message(), e.error.Message());
  }
  // A skipped line stays skipped whatever its facts hold.
  const ListedEntry self = ReadListLine("type=cdir;modify=2021; .", now);
  EXPECT_FALSE(self.error);
  EXPECT_EQ(self.info.Name, "");
}

TEST(StandardListing, AnEntryThatCannotBeReadLeavesTheRestOneWithoutANameFailsTheListing) {
  const util::Time now = utc(2026, 12, 14);
  // The form is recognised line by line, so one listing may mix Unix and MLSD lines. The total
  // line adds no entry.
  auto listing = ParseStandardListing(
      "total 3\r\n-rw-r--r-- 1 o g 1 Jan  2  2019 x\r\n-rw-r--r-- 1 o g -1 Jan  2  2019 y\r\n"
      "type=file;size=2; z\r\n",
      now);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  ASSERT_EQ(listing->size(), 3u);
  EXPECT_EQ((*listing)[0].info.Name, "x");
  EXPECT_EQ((*listing)[0].info.Size, 1);
  EXPECT_FALSE((*listing)[0].error);
  EXPECT_EQ((*listing)[1].info.Name, "y");
  EXPECT_EQ((*listing)[1].error.Message(), std::string(kUnreadable) + "invalid size -1");
  EXPECT_EQ((*listing)[2].info.Name, "z");
  EXPECT_EQ((*listing)[2].info.Size, 2);
  EXPECT_FALSE((*listing)[2].error);

  auto failed = ParseStandardListing(
      "total 1\r\n-rw-r--r-- 1 o g 1 Jan  2  2019 x\r\n-rw-r--r-- 1 o g -1 Jan  2  2019 y\r\n"
      "nonsense\r\n",
      now);
  ASSERT_FALSE(failed.ok());
  // y is bad too but shows its name, so the error reported is that of the nameless line.
  EXPECT_EQ(failed.error().Message(), std::string(kUnreadable) + "nonsense");
}

TEST(FtpTime, ParsesMdtmAnswers) {
  // Eight digits, a plain date, are enough; time parts left out count as zero. 2021 is too short,
  // 20211302 has month 13, 20210102256000 has hour 25, and -0210102 has eight characters but one
  // is a sign. A fraction is dropped.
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
  // 01:04:05 two hours ahead of UTC is 23:04:05 of the day before, so writing the local digits
  // would shift the time.
  const util::Time plusTwo = *util::Time::FromCivil({2021, 1, 2, 1, 4, 5}, 0, 2 * 3600);
  EXPECT_EQ(ftpTime(plusTwo), "20210101230405");
}

TEST(FtpReplies, FeaturesQuotedPathsAndNames) {
  // The indented lines are the features, so neither the opening text nor End. gets in. Names
  // become upper case, mdtm turning into MDTM, and the first space parts a name from its value.
  const auto f = parseFeatures(
      "Extensions supported:\n UTF8\n mdtm\n MLST type*;size*;modify*;\n SITE UTIME\nEnd.");
  EXPECT_EQ(f.size(), 4u);
  EXPECT_EQ(f.at("MDTM"), "");
  EXPECT_EQ(f.at("MLST"), "type*;size*;modify*;");
  EXPECT_EQ(f.at("SITE"), "UTIME");
  EXPECT_EQ(f.count("END."), 0u);

  // A doubled quote stands for one quote inside the path, and the text after the closing quote is
  // ignored. Without a closed pair of quotes the result is empty.
  EXPECT_EQ(parseQuotedPath("\"/home/a \"\"b\"\"\" is your current location"), "/home/a \"b\"");
  EXPECT_EQ(parseQuotedPath("no quotes"), "");
  EXPECT_EQ(parseQuotedPath("\"unterminated"), "");

  EXPECT_EQ(stripLinkTarget("link -> a.txt"), "link");
  EXPECT_EQ(stripLinkTarget("->x"), "->x");
  EXPECT_EQ(stripLinkTarget("plain"), "plain");
  // A name is refused if it is empty, holds a slash, or means the folder itself or its parent,
  // since joined to a path it would lead elsewhere. Three dots are an ordinary name.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(isUsableName(bad)) << bad;
  for (const char* good : {"a", "...", ".hidden", "a b"}) EXPECT_TRUE(isUsableName(good)) << good;
}

}  // namespace
}  // namespace quorvane::connections::ftp
