// Archive names, hidden names and the keys that sort the archives found.
#include "archive_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(ArchiveNames, ArchiveNumbersAreReadAsTheyAreWritten) {
  struct Case {
    const char* name;
    int32_t number;  // 0: not an archive of L's
    bool compressed;
  };
  for (const Case& c : {Case{"L.1", 1, false}, Case{"L.9.gz", 9, true}, Case{"L.10", 10, false},
                        Case{"L.11", 0, false},  // above the highest, 10
                        Case{"L.0", 0, false}, Case{"L.01", 0, false}, Case{"L.1x", 0, false},
                        Case{"L.1.gz.gz", 0, false}, Case{"L.", 0, false}, Case{"L", 0, false},
                        Case{"M.1", 0, false}, Case{"LL.1", 0, false}, Case{"L.-1", 0, false},
                        Case{"L.99999999999999999999", 0, false}}) {
    SCOPED_TRACE(c.name);
    bool compressed = false;
    EXPECT_EQ(archive_number(c.name, "L", 10, compressed), c.number);
    if (c.number != 0) {
      EXPECT_EQ(compressed, c.compressed);
      Name name;
      EXPECT_STREQ(name.archive("L", c.number, c.compressed), c.name);
    }
  }
}

TEST(ArchiveNames, HiddenNamesAreTheirMarksAndSixLettersAndFitWhereTheArchivesDo) {
  Name name;
  EXPECT_STREQ(name.hidden("L", COPY_MARK, "Ab3dE9"), ".L.1.Ab3dE9");
  for (const char* hidden : {".L.1.Ab3dE9", ".L.1.zzzzzz"}) EXPECT_TRUE(is_hidden(hidden, "L", COPY_MARK)) << hidden;
  for (const char* other : {".L.1.Ab3dE", ".L.1.Ab3dE9x", ".L.1.Ab-dE9", ".L.old.Ab3dE9", "L.1.Ab3dE9", ".M.1.Ab3dE9"}) {
    EXPECT_FALSE(is_hidden(other, "L", COPY_MARK)) << other;
  }
  std::string longest(NAME_MAX - 3, 'x');  // its archive L.1 just fits
  name.hidden(longest.c_str(), ASIDE_MARK, "Ab3dE9");
  EXPECT_LE(std::strlen(name.text), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(is_hidden(name.text, longest.c_str(), ASIDE_MARK));
}

TEST(ArchiveNames, KeysSortByNumberThePlainFormFirst) {
  EXPECT_LT(archive_key(2, false), archive_key(2, true));
  EXPECT_LT(archive_key(2, true), archive_key(3, false));
  for (bool compressed : {false, true}) {
    int64_t key = archive_key(7, compressed);
    EXPECT_EQ(key_number(key), 7);
    EXPECT_EQ(key_compressed(key), compressed);
    Name name;
    EXPECT_STREQ(key_name(name, "L", key, 1), compressed ? "L.8.gz" : "L.8");
  }
}

namespace {

struct Attempts {
  int taken = 0;  // how many names report EEXIST before one is free
  int made = 0;
  std::string last;
};

int attempt(void* context, const char* name) {
  Attempts& attempts = *static_cast<Attempts*>(context);
  ++attempts.made;
  attempts.last = name;
  return attempts.made <= attempts.taken ? EEXIST : 0;
}

}  // namespace

TEST(ArchiveNames, NewHiddenNamesAreTriedUntilOneIsFreeAHundredTimesAtMost) {
  Attempts some;
  some.taken = 3;
  Name name;
  EXPECT_EQ(on_new_hidden_name("L", GZIP_MARK, name, attempt, &some), 0);
  EXPECT_EQ(some.made, 4);
  EXPECT_STREQ(name.text, some.last.c_str());
  EXPECT_TRUE(is_hidden(name.text, "L", GZIP_MARK));
  Attempts all;
  all.taken = 1000;
  EXPECT_EQ(on_new_hidden_name("L", GZIP_MARK, name, attempt, &all), EEXIST);
  EXPECT_EQ(all.made, 100);
  EXPECT_STREQ(name.text, "") << "no name kept";
}
