// Archive names, hidden names and the keys that sort the archives found.
#include "archive_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// Accepted rows are checked in both directions: archive_number reads the number out of the name,
// then Name::archive must build the same text from it. A number that is zero, padded with a zero,
// signed or too large gives 0, and so does one followed by more than a single .gz.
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
    // The flag is compared only for a real archive, so the table leaves open what a rejected name
    // does to it.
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
  // With NAME_MAX at 255 this is 252 bytes, and the leading dot and six letters alone would bring
  // a hidden name to 259. The log's part has to be shortened, and is_hidden must allow for that
  // when it is given the full log name.
  std::string longest(NAME_MAX - 3, 'x');  // its archive L.1 just fits
  name.hidden(longest.c_str(), ASIDE_MARK, "Ab3dE9");
  EXPECT_LE(std::strlen(name.text), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(is_hidden(name.text, longest.c_str(), ASIDE_MARK));
}

// The order wanted is 2, 2.gz, 3, so the number weighs more than the compressed flag. Both must
// also come back out of the key unchanged.
TEST(ArchiveNames, KeysSortByNumberThePlainFormFirst) {
  EXPECT_LT(archive_key(2, false), archive_key(2, true));
  EXPECT_LT(archive_key(2, true), archive_key(3, false));
  for (bool compressed : {false, true}) {
    int64_t key = archive_key(7, compressed);
    EXPECT_EQ(key_number(key), 7);
    EXPECT_EQ(key_compressed(key), compressed);
    Name name;
    // The last argument is added to the key's number: key 7 with 1 names L.8, and the .gz ending
    // follows the key.
    EXPECT_STREQ(key_name(name, "L", key, 1), compressed ? "L.8.gz" : "L.8");
  }
}

namespace {

struct Attempts {
  int taken = 0;  // how many names report EEXIST before one is free
  int made = 0;
  std::string last;
};

// The count goes up before the comparison, so taken = 3 gives EEXIST on calls 1 to 3 and 0 on call
// 4.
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
  // On success the caller keeps the very name that the last attempt accepted.
  EXPECT_STREQ(name.text, some.last.c_str());
  EXPECT_TRUE(is_hidden(name.text, "L", GZIP_MARK));
  Attempts all;
  all.taken = 1000;
  // With 1000 names taken the limit ends the search first, and the EEXIST of the attempts is what
  // comes back.
  EXPECT_EQ(on_new_hidden_name("L", GZIP_MARK, name, attempt, &all), EEXIST);
  EXPECT_EQ(all.made, 100);
  EXPECT_STREQ(name.text, "") << "no name kept";
}

// The names a rotation makes must fit the folder's file system (255 bytes
// a name here): the longest archive, L.(count-1), with ".gz" where -z
// compresses from L.2 on.
TEST(ArchiveNames, ALogNameIsCheckedAgainstTheLongestArchiveNameItNeeds) {
  struct Case {
    size_t length;  // of L
    int32_t keep_count;
    bool compressed;
    size_t needed;  // 0: it fits
  };
  int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(fpathconf(folder, _PC_NAME_MAX), 255) << "the cases below count on names of 255 bytes";
  // A row is the length plus the longest suffix: 253 + 2 for .9 is 255 and fits, 251 + 5 for .9.gz
  // is 256 and does not. Count 11 makes .10 the highest archive, a byte longer than .9.
  for (const Case& c : {Case{253, 10, false, 0},                                 // L.9: 255
                        Case{254, 10, false, 256}, Case{251, 10, true, 256},     // L.9.gz
                        Case{250, 10, true, 0}, Case{253, 11, false, 256},       // L.10
                        Case{251, 3, true, 256}, Case{252, 2, true, 0},          // count 2: nothing compressed
                        Case{255, 1, true, 0},                                   // count 1: no rotation
                        Case{243, 3, false, 0}, Case{250, 3, false, 0}}) {       // hidden names, shortened
    SCOPED_TRACE(std::to_string(c.length) + " bytes, count " + std::to_string(c.keep_count) +
                 (c.compressed ? ", -z" : ""));
    std::string why;
    EXPECT_EQ(archive_names_fit(folder, std::string(c.length, 'L').c_str(), c.keep_count, c.compressed, why),
              c.needed == 0);
    EXPECT_EQ(why, c.needed == 0 ? "" : "too long a name for its archives: " + std::to_string(c.needed) +
                                            " bytes needed, and the file system takes 255");
  }
  close(folder);
}
