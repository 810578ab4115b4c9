// The storage class on real files in a scratch working directory: shard
// names, the bytes of the shard files and of metadata.txt after every kind of
// store and delete, what a fresh instance loads back, the refusals, and every
// failure provoked for real (a directory or /dev/full where a file should
// be, a write cut short by the file size limit, malformed and torn metadata
// lines, a truncated shard file), each checked in the result, the index and
// the files after a reload.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "store/format/RecordChecksums.h"

namespace fs = std::filesystem;

namespace {

using kvtest::fileExists;
using kvtest::readFile;
using kvtest::writeFile;

// Bytes as printable text for failure messages: \n, \r, \0 and bytes outside
// 0x20..0x7E escaped.
std::string shown(const std::string& bytes) {
  // The table is indexed by one half of a byte at a time: 0xC3 gives hex[12] and hex[3], so the
  // byte prints as \xC3.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop takes unsigned char so that bytes from 0x80 up stay positive. As a signed char 0xC3
  // would be -61, and c >> 4 would then index before the start of hex.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      // A backslash is doubled so that a key holding the four characters \x0A can be told from a
      // key holding the single byte 0A, which prints as \n.
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A live key's record as "size:offset:deleted"; "deleted" for a key whose
// latest line is a deletion (the index keeps no record of it); "none" when
// the index knows nothing of the key.
std::string rec(const FileService& fs, const std::string& key) {
  const std::optional<FileMetaData> r = fs.fileMetaDataMap.find(key);
  // The map holds records of live keys alone, so a key without one needs a second question:
  // isDeleted separates a key whose deletion is known from one the store has not met.
  if (!r) return fs.fileMetaDataMap.isDeleted(key) ? "deleted" : "none";
  // The deleted flag is printed from the record rather than assumed to be 0, so a record wrongly
  // kept for a deleted key would show up as a trailing 1.
  return std::to_string(r->val_size) + ":" + std::to_string(r->offset) + ":" + (r->deleted ? "1" : "0");
}

// The whole index, sorted by key: "key=size:offset:deleted" per live key,
// then the store's totals.
std::vector<std::string> indexOf(const FileService& fs) {
  std::vector<std::string> out;
  fs.fileMetaDataMap.forEach([&](std::string_view key, const FileMetaData& r) {
    out.push_back(shown(std::string(key)) + "=" + std::to_string(r.val_size) + ":" + std::to_string(r.offset) + ":" +
                  (r.deleted ? "1" : "0"));
  });
  // Sorting takes the map's own iteration order out of the result, so that two instances holding
  // the same records compare equal. The totals are added after the sort and therefore stay the
  // last entry.
  std::sort(out.begin(), out.end());
  // With the totals in the list, comparing a writer with a reloaded instance also checks the
  // counters: those kept up to date by stores and deletes must equal those the loader works out
  // from metadata.txt.
  const StoreStats& stats = fs.stats();
  out.push_back("totals: live " + std::to_string(stats.liveKeys) + ", deleted " + std::to_string(stats.deletedKeys) +
                ", lines " + std::to_string(stats.metadataLines) + ", live bytes " +
                std::to_string(stats.liveRecordBytes));
  return out;
}

// Every live key the index holds, sorted.
std::vector<std::string> keysOf(const FileService& fs) {
  std::vector<std::string> keys;
  // The view passed to the callback is copied into a string of its own, so the list stays valid
  // when the index changes later.
  fs.fileMetaDataMap.forEach([&](std::string_view key, const FileMetaData&) { keys.emplace_back(key); });
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A fresh instance that has loaded metadata.txt, as an owner makes it at start.
FileService reloaded() {
  FileService fs;
  // The result of the load is dropped on purpose of the callers: a missing file and a directory in
  // place of metadata.txt both come back as an instance with an empty index. Tests that care about
  // the outcome call getMetaData themselves.
  fs.getMetaData();
  return fs;
}

// Names of the entries of the working directory, sorted, but the records'
// checksums file (record_checksums_test holds its tests): the files these
// tests look at stay byte for byte what they always were.
std::vector<std::string> entries() {
  std::vector<std::string> out;
  // Everything in the directory is listed by name, links and directories included, so a leftover
  // of any kind makes a comparison fail. The iterator gives no fixed order, hence the sort below.
  for (const auto& e : fs::directory_iterator(".")) {
    if (e.path().filename() != kChecksumsFileName) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string meta() { return readFile(kMetadataPath); }

// Every test works in a scratch directory of its own, which is also the
// working directory (the store names its files relative to it).
class StorageTest : public ::testing::Test {
 protected:
  // The order of these members matters. cwd needs dir's path and so is built after it; destruction
  // runs the other way, so the working directory is given up before the scratch directory it
  // points into goes away. store starts with an empty index and has loaded nothing.
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd{dir.path()};
  FileService store;
};

// Lowers the soft file size limit for its lifetime, with SIGXFSZ ignored, so
// that a write crossing the limit is cut short (a partial write) and the
// next one fails with EFBIG: a disk that fills up in the middle of a write.
// Keep test assertions outside its lifetime: they may write to a file too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process at the first write past the limit. Ignoring it turns
    // that write into an ordinary failure the store can handle, and it has to be ignored before
    // the limit drops.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // When the limit cannot be read, ok_ stays false. The destructor then puts back the signal
    // handler but leaves the limit untouched, and the test stops at its check of ok().
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit keeps its value, which is what allows a
    // process without privileges to raise the soft one again in the destructor.
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back up before the handler is restored, so there is no moment in which the
    // low limit is in force while the signal could kill the test program.
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  void (*previousHandler_)(int) = SIG_DFL;
};

// ---------------------------------------------------------------------------
// Shard names

TEST_F(StorageTest, ShardNameIsByteSumAsSignedModulo30) {
  struct Case {
    const char* what;
    std::string key;
    const char* name;
  };
  // The remainder keeps the sign of the sum because C++ division rounds toward zero: -148 = -4 *
  // 30 - 28 gives -28.txt, not 2.txt. Shard numbers therefore run from -29 to 29. Treating the
  // bytes as unsigned would send keys with bytes from 0x80 up to other files and lose sight of
  // records already stored.
  const std::vector<Case> cases = {
      {"a (97)", "a", "7.txt"},
      {"abc (294)", "abc", "24.txt"},
      {"empty key (0)", "", "0.txt"},
      {"C3 A9 (-61 - 87 = -148)", "\xC3\xA9", "-28.txt"},
      {"C3 A9 74 C3 A9 (-180, negative multiple of 30)", "\xC3\xA9\x74\xC3\xA9", "0.txt"},
      {"C (67), shares 7.txt with a", "C", "7.txt"},
      {"1E (30)", "\x1E", "0.txt"},
      {"1D (29)", "\x1D", "29.txt"},
      {"FF (-1)", "\xFF", "-1.txt"},
      {"E3 (-29)", "\xE3", "-29.txt"},
      {"80 (-128)", "\x80", "-8.txt"},
      {"255 bytes 7F (32385)", std::string(255, '\x7F'), "15.txt"},
      {"255 bytes 80 (-32640, multiple of 30)", std::string(255, '\x80'), "0.txt"},
      {"every byte counts: ab (195) vs ba", "ba", "15.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store.getFilePath(c.key), c.name);
  }
  // The sum does not depend on the order of the bytes: "ab" and "ba" both add up to 195 = 6 * 30 +
  // 15 and share a shard.
  EXPECT_EQ(store.getFilePath("ab"), "15.txt");
  EXPECT_TRUE(entries().empty()) << "getFilePath touches no file";
  EXPECT_TRUE(store.fileMetaDataMap.empty());
}

TEST_F(StorageTest, KeyGoesToItsShardFile) {
  ASSERT_EQ(store.pushKeyFile("\xC3\xA9", "v"), 1);
  ASSERT_EQ(store.pushKeyFile("abc", "w"), 1);
  // The names are sorted as text, and the minus sign sorts before the digits, so the negative
  // shard comes first.
  EXPECT_EQ(entries(), (std::vector<std::string>{"-28.txt", "24.txt", "metadata.txt"}));
  EXPECT_EQ(readFile("-28.txt"), "\xC3\xA9v");
  EXPECT_EQ(readFile("24.txt"), "abcw");
  // The third field is where the value begins, just behind the key: 2 after the two bytes C3 A9
  // and 3 after "abc".
  EXPECT_EQ(meta(), "\xC3\xA9:1:2:0\nabc:1:3:0\n");
}

// ---------------------------------------------------------------------------
// Stores and deletes, byte for byte

TEST_F(StorageTest, NewInstanceHasEmptyIndexAndReadsNothing) {
  // The line is on disk before the instance is made. Construction alone does not load it, so a
  // caller that leaves out getMetaData serves an empty index.
  writeFile(kMetadataPath, "a:5:1:0\n");
  FileService fresh;
  EXPECT_TRUE(fresh.fileMetaDataMap.empty());
  EXPECT_EQ(fresh.getValue("a"), "");
}

TEST_F(StorageTest, HelloThenXyByteForByte) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(meta(), "a:5:1:0\n");
  EXPECT_EQ(store.getValue("a"), "hello");

  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);
  EXPECT_EQ(readFile("7.txt"), "ahelloaxy");
  // The first record takes bytes 0 to 5 of the shard, so the second has its key at 6 and its value
  // at 7. The older value stays in the file with nothing in the index pointing at it.
  EXPECT_EQ(rec(store, "a"), "2:7:0");
  EXPECT_EQ(meta(), "a:5:1:0\na:2:7:0\n");
  EXPECT_EQ(store.getValue("a"), "xy");

  EXPECT_EQ(entries(), (std::vector<std::string>{"7.txt", "metadata.txt"}));
  EXPECT_EQ(indexOf(reloaded()), indexOf(store));
  EXPECT_EQ(reloaded().getValue("a"), "xy");
}

TEST_F(StorageTest, DeleteSecondDeleteAndLiveAgain) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);

  EXPECT_EQ(store.popKeyFile("a"), 1);
  // The deletion line repeats the size and offset of the record it ends and differs from it in the
  // last field alone.
  EXPECT_EQ(meta(), "a:5:1:0\na:2:7:0\na:2:7:1\n");
  EXPECT_EQ(rec(store, "a"), "deleted") << "no record is held, the deletion is known";
  EXPECT_EQ(store.getValue("a"), "");
  EXPECT_EQ(readFile("7.txt"), "ahelloaxy") << "a delete leaves the shard file alone";
  {
    FileService after = reloaded();
    EXPECT_EQ(rec(after, "a"), "deleted");
    EXPECT_EQ(after.getValue("a"), "");
  }

  EXPECT_EQ(store.popKeyFile("a"), 0) << "second delete";
  EXPECT_EQ(meta(), "a:5:1:0\na:2:7:0\na:2:7:1\n") << "a second delete appends nothing";
  EXPECT_EQ(rec(store, "a"), "deleted");

  EXPECT_EQ(store.pushKeyFile("a", "new"), 1);
  // The delete left the shard at 9 bytes, so the new key lands at 9 and its value at 10, which is
  // the offset in the line below.
  EXPECT_EQ(readFile("7.txt"), "ahelloaxyanew");
  EXPECT_EQ(meta(), "a:5:1:0\na:2:7:0\na:2:7:1\na:3:10:0\n");
  EXPECT_EQ(rec(store, "a"), "3:10:0");
  EXPECT_EQ(store.getValue("a"), "new");
  FileService after = reloaded();
  EXPECT_EQ(rec(after, "a"), "3:10:0");
  EXPECT_EQ(after.getValue("a"), "new");
}

TEST_F(StorageTest, StoreDeleteStoreLeavesTheThreeLinesOfTheExample) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.popKeyFile("a"), 1);
  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);
  // Lines are added and earlier ones are left alone, so the file holds the key's whole history.
  // The loader has to let the last line win, or the middle one would hide the value stored after
  // it.
  EXPECT_EQ(meta(), "a:5:1:0\na:5:1:1\na:2:7:0\n");
  EXPECT_EQ(readFile("7.txt"), "ahelloaxy");
  EXPECT_EQ(rec(reloaded(), "a"), "2:7:0");
}

TEST_F(StorageTest, KeyNeverStoredWritesNothing) {
  // popKeyFile has three answers: 1 for a delete that was recorded, 0 when there was nothing to
  // delete, and -1 when the deletion line could not be written. Here no record exists, so no file
  // is opened for writing and none appears.
  EXPECT_EQ(store.popKeyFile("nope"), 0);
  EXPECT_EQ(store.getValue("nope"), "");
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(store.fileMetaDataMap.empty()) << "looking a key up adds no record";

  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  EXPECT_EQ(store.popKeyFile("b"), 0);
  EXPECT_EQ(store.getValue("b"), "");
  EXPECT_EQ(meta(), "a:5:1:0\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"7.txt", "metadata.txt"}));
}

TEST_F(StorageTest, EmptyValueIsTheKeyAlone) {
  ASSERT_EQ(store.pushKeyFile("a", ""), 1);
  EXPECT_EQ(readFile("7.txt"), "a");
  // The offset of an empty value is the length of the file after the key, here 1. The next record
  // "az" then takes bytes 1 and 2 and has its value at 2.
  EXPECT_EQ(rec(store, "a"), "0:1:0");
  EXPECT_EQ(meta(), "a:0:1:0\n");
  EXPECT_EQ(store.getValue("a"), "");
  ASSERT_EQ(store.pushKeyFile("a", "z"), 1);
  EXPECT_EQ(readFile("7.txt"), "aaz");
  EXPECT_EQ(rec(store, "a"), "1:2:0");
  EXPECT_EQ(store.getValue("a"), "z");
  EXPECT_EQ(rec(reloaded(), "a"), "1:2:0");
}

TEST_F(StorageTest, ValueWithColonAndLineFeedReadsBackUnchanged) {
  // The 13 bytes of this value look in part like a metadata line. They are read back by offset and
  // size, not by searching for an end mark, so colons and line ends inside a value need no
  // escaping.
  const std::string value = "x:y\nz:\n\r:0:1\n";
  ASSERT_EQ(store.pushKeyFile("k", value), 1);
  EXPECT_EQ(store.getValue("k"), value);
  EXPECT_EQ(readFile(store.getFilePath("k")), "k" + value);
  EXPECT_EQ(meta(), "k:" + std::to_string(value.size()) + ":1:0\n") << "values never go into the metadata file";
  FileService after = reloaded();
  EXPECT_EQ(after.getValue("k"), value);
  EXPECT_EQ(indexOf(after), indexOf(store));
}

TEST_F(StorageTest, TwoKeysInOneShardInterleaved) {
  ASSERT_EQ(store.getFilePath("a"), store.getFilePath("C"));
  ASSERT_EQ(store.pushKeyFile("a", "1"), 1);
  ASSERT_EQ(store.pushKeyFile("C", "22"), 1);
  ASSERT_EQ(store.pushKeyFile("a", "333"), 1);
  ASSERT_EQ(store.pushKeyFile("C", ""), 1);
  EXPECT_EQ(readFile("7.txt"), "a1C22a333C");
  // The offsets count through both keys' records: "a1" takes bytes 0 and 1, "C22" starts at 2 with
  // its value at 3, "a333" starts at 5 with its value at 6, and the last "C" sits at 9 with its
  // empty value at 10, the end of the file.
  EXPECT_EQ(meta(), "a:1:1:0\nC:2:3:0\na:3:6:0\nC:0:10:0\n");
  EXPECT_EQ(rec(store, "a"), "3:6:0");
  EXPECT_EQ(rec(store, "C"), "0:10:0");
  EXPECT_EQ(store.getValue("a"), "333");
  EXPECT_EQ(store.getValue("C"), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"7.txt", "metadata.txt"}));
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "333");
}

TEST_F(StorageTest, EmptyKeyLineBeginsWithColon) {
  ASSERT_EQ(store.pushKeyFile("", "v"), 1);
  EXPECT_EQ(readFile("0.txt"), "v");
  // With no key bytes in front of it the value starts at offset 0, so 0 is a valid offset and
  // cannot serve as a mark for "no record".
  EXPECT_EQ(rec(store, ""), "1:0:0");
  EXPECT_EQ(meta(), ":1:0:0\n");
  EXPECT_EQ(store.getValue(""), "v");
  FileService after = reloaded();
  EXPECT_EQ(rec(after, ""), "1:0:0");
  EXPECT_EQ(after.getValue(""), "v");
  EXPECT_EQ(store.popKeyFile(""), 1);
  EXPECT_EQ(meta(), ":1:0:0\n:1:0:1\n");
  EXPECT_EQ(rec(reloaded(), ""), "deleted");
}

TEST_F(StorageTest, PutMetaDataWritesTheRecordAsItIs) {
  FileMetaData r;
  r.val_size = 12;
  r.offset = 345;
  r.deleted = true;
  EXPECT_TRUE(store.putMetaData("k", r));
  r.deleted = false;
  // This is the largest offset a uint64_t holds. It has to be printed as an unsigned number and
  // parsed back without loss by the reload further down.
  r.offset = 18446744073709551615ull;
  r.val_size = 255;
  EXPECT_TRUE(store.putMetaData("k", r));
  EXPECT_EQ(meta(), "k:12:345:1\nk:255:18446744073709551615:0\n");
  EXPECT_EQ(rec(store, "k"), "none") << "writing a line changes no record";
  // The form with a record writes what it is handed; the form with the key alone takes the record
  // from the index. Both calls above left the index empty, so there is nothing for it to write.
  EXPECT_FALSE(store.putMetaData("k")) << "a key with no record has no line to write";
  EXPECT_EQ(store.stats().metadataLines, 2u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"metadata.txt"})) << "no shard file is touched";
  writeFile("17.txt", "kvalue");  // k (107)
  FileService after = reloaded();
  EXPECT_EQ(rec(after, "k"), "255:18446744073709551615:0");
  EXPECT_EQ(after.getValue("k"), "") << "a record pointing past the shard file's end reads as empty";
  EXPECT_EQ(after.readValue("k").outcome, FileService::ValueRead::Outcome::PastEnd);
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(StorageTest, FreshInstanceSeesExactlyWhatTheWriterLeft) {
  // Both long strings are at the largest length the store accepts, 255 bytes, so the reload also
  // covers the longest key and value next to the shortest ones.
  const std::string longKey(255, 'K');
  const std::string longValue(255, 'V');
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);
  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);
  ASSERT_EQ(store.popKeyFile("b"), 1);
  ASSERT_EQ(store.pushKeyFile("", "empty key"), 1);
  ASSERT_EQ(store.pushKeyFile("e", ""), 1);
  ASSERT_EQ(store.pushKeyFile("\xC3\xA9", "accent"), 1);
  ASSERT_EQ(store.pushKeyFile(longKey, longValue), 1);
  ASSERT_EQ(store.pushKeyFile("c", "one"), 1);
  ASSERT_EQ(store.popKeyFile("c"), 1);
  ASSERT_EQ(store.pushKeyFile("c", "two"), 1);
  ASSERT_EQ(store.pushKeyFile("d", "gone"), 1);
  ASSERT_EQ(store.popKeyFile("d"), 1);
  ASSERT_EQ(store.pushKeyFile("k\r x", "cr and blank in the key"), 1);

  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  // The seven are "a", the empty key, "e", C3 A9, the long key, "c" and "k\r x". "c" was deleted
  // and stored again, so it counts as live and must not be left in the count of deleted keys,
  // which holds "b" and "d".
  EXPECT_EQ(after.fileMetaDataMap.size(), 7u) << "live keys";
  EXPECT_EQ(after.stats().deletedKeys, 2u);
  EXPECT_EQ(after.getValue("k\r x"), "cr and blank in the key") << "the loader keeps a CR inside a key";
  for (const std::string& key : keysOf(store)) {
    SCOPED_TRACE("key '" + shown(key) + "'");
    EXPECT_EQ(after.getValue(key), store.getValue(key));
  }
  EXPECT_EQ(after.getValue("a"), "xy");
  EXPECT_EQ(rec(after, "b"), "deleted");
  EXPECT_EQ(after.getValue("b"), "");
  EXPECT_EQ(after.getValue(""), "empty key");
  EXPECT_EQ(after.getValue("\xC3\xA9"), "accent");
  EXPECT_EQ(after.getValue(longKey), longValue);
  EXPECT_EQ(after.getValue("c"), "two");
  EXPECT_EQ(rec(after, "d"), "deleted");
  // The reader writes nothing.
  const std::string before = meta();
  FileService again = reloaded();
  EXPECT_EQ(meta(), before);
  EXPECT_EQ(indexOf(again), indexOf(store));
}

TEST_F(StorageTest, LoaderLastLineWinsAndOnlyExactZeroIsLive) {
  // The shard holds both values of "a", so which of them comes back shows which metadata line the
  // loader followed.
  writeFile("7.txt", "ahelloaxy");  // a: hello at 1, xy at 7
  writeFile("8.txt", "bB");         // b (98): B at 1
  writeFile("0.txt", "E");          // the empty key: E at 0
  // One key per way of writing the last field; other keys' lines between a
  // key's lines change nothing about which line wins.
  writeFile(kMetadataPath,
            "a:5:1:0\n"
            "b:1:1:0\n"
            "a:2:7:1\n"
            "b:1:1:1\n"
            "a:2:7:0\n"  // a: last line live, xy
            "b:1:1:0\n"
            ":1:0:0\n"   // the empty key
            "d1:1:1:1\n"
            "d2:1:1:0\r\n"
            "d3:1:1:2\n"
            "d4:1:1:\n"
            "d5:1:1:00\n"
            "d6:1:1: 0\n"
            "d7:1:1:0:more\n"
            "d8:1:1:false\n"
            "live:1:1:0\n");
  FileService fs = reloaded();
  EXPECT_EQ(rec(fs, "a"), "2:7:0");
  EXPECT_EQ(fs.getValue("a"), "xy");
  EXPECT_EQ(rec(fs, "b"), "1:1:0");
  EXPECT_EQ(fs.getValue("b"), "B");
  EXPECT_EQ(rec(fs, ""), "1:0:0");
  EXPECT_EQ(fs.getValue(""), "E");
  // The last field is everything behind the third colon up to the line feed. For d7 that is
  // "0:more" and for d2 it is "0" with the carriage return, and neither equals "0". A file saved
  // with CRLF line ends would thus load with its keys deleted.
  for (const char* key : {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(rec(fs, key), "deleted") << "any last field but exactly \"0\" marks the key deleted";
  }
  // No shard file was written for this key, and the record is in the index all the same: this load
  // takes the line at its word, and a missing shard shows only when the value is read.
  EXPECT_EQ(rec(fs, "live"), "1:1:0");
  EXPECT_EQ(fs.fileMetaDataMap.size(), 4u) << "live keys";
  EXPECT_EQ(fs.stats().deletedKeys, 8u);
  EXPECT_EQ(rec(fs, "d2\r"), "none");
}

TEST_F(StorageTest, LoaderExampleWithDeleteAsLastLine) {
  writeFile("7.txt", "ahelloaxy");
  writeFile(kMetadataPath, "a:5:1:0\na:5:1:1\na:2:7:1\n");
  FileService fs = reloaded();
  EXPECT_EQ(rec(fs, "a"), "deleted") << "deleted: known as such, no record held";
  EXPECT_EQ(fs.getValue("a"), "");
  // Live again after a store; the next load agrees.
  EXPECT_EQ(fs.popKeyFile("a"), 0);
  // The deletion came from the file and not from this instance, yet the store goes on as usual:
  // the shard has 9 bytes, so the key lands at 9 and the value at 10.
  ASSERT_EQ(fs.pushKeyFile("a", "zz"), 1);
  EXPECT_EQ(readFile("7.txt"), "ahelloaxyazz");
  EXPECT_EQ(meta(), "a:5:1:0\na:5:1:1\na:2:7:1\na:2:10:0\n");
  EXPECT_EQ(reloaded().getValue("a"), "zz");
}

TEST_F(StorageTest, EmptyOrMissingMetadataGivesEmptyIndex) {
  EXPECT_TRUE(reloaded().fileMetaDataMap.empty()) << "missing";
  EXPECT_TRUE(entries().empty()) << "loading creates no file";
  writeFile(kMetadataPath, "");
  EXPECT_TRUE(reloaded().fileMetaDataMap.empty()) << "empty";
  // A blank line has no fields and must not be taken for a line of the empty key, whose lines
  // start with a colon.
  writeFile(kMetadataPath, "\n\n\n");
  EXPECT_TRUE(reloaded().fileMetaDataMap.empty()) << "empty lines only";
}

// No stored value holds a zero byte (put refuses one), so a record with one
// is a region that never took its value whole: a power loss's zeroed tail, or
// a hand edit. Answering the bytes before it would answer a value never stored.
TEST_F(StorageTest, ARecordWhoseValueHoldsAZeroByteIsAFailedReadNotAShorterValue) {
  // The length is given because a string built from the literal alone would stop at the zero byte.
  // The value's four bytes at offset 1 all lie inside the 5-byte file, so the read cannot fail for
  // being past the end; what it finds there has to be the reason.
  writeFile("7.txt", std::string("aXY\0Z", 5));
  writeFile(kMetadataPath, "a:4:1:0\n");
  FileService storage = reloaded();
  const FileService::ValueRead read = storage.readValue("a");
  EXPECT_TRUE(read.failed()) << "answered \"" << read.value << "\"";
  EXPECT_EQ(read.reason, FileService::kNotTheValue);
  // getValue has no way to give a reason, so it answers with nothing. It must not answer "XY", the
  // part before the zero byte.
  EXPECT_EQ(storage.getValue("a"), "");
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(StorageTest, RefusalTable) {
  const std::string k255(255, 'k'), k256(256, 'k');
  const std::string v255(255, 'v'), v256(256, 'v');
  // Built by count, since a string made from the literal "\0" would be empty.
  const std::string zero(1, '\0');
  struct Case {
    const char* what;
    std::string key;
    std::string value;
    const char* reason;
  };
  // The reasons come in a fixed order: key length, key bytes, value length, value bytes. A pair
  // with several faults gets the first of them, so 300 colons are "key too long" and not "invalid
  // key". A colon or line feed in a key would break the metadata line it is written into, while in
  // a value both are allowed.
  const std::vector<Case> cases = {
      {"plain pair", "a", "hello", ""},
      {"empty key and value", "", "", ""},
      {"key of 255 bytes", k255, "v", ""},
      {"value of 255 bytes", "a", v255, ""},
      {"both 255 bytes", k255, v255, ""},
      {"value with colon, line feed and CR", "a", ":\n\r", ""},
      {"key with CR and blank", "a\r b", "v", ""},
      {"key with bytes from 0x80", "\xC3\xA9\xFF", "v", ""},
      {"key of 256 bytes", k256, "v", "key too long"},
      {"key of 1000 bytes", std::string(1000, 'k'), "", "key too long"},
      {"key is a colon", ":", "v", "invalid key"},
      {"key holds a colon", "a:b", "v", "invalid key"},
      {"key holds a line feed", "a\nb", "v", "invalid key"},
      {"key ends in a line feed", "a\n", "v", "invalid key"},
      {"key holds a zero byte", "a" + zero + "b", "v", "invalid key"},
      {"key is a zero byte", zero, "v", "invalid key"},
      {"value of 256 bytes", "a", v256, "value too long"},
      {"value holds a zero byte", "a", "x" + zero + "y", "invalid value"},
      {"value is a zero byte", "a", zero, "invalid value"},
      {"key checked first: both too long", k256, v256, "key too long"},
      {"key checked first: invalid key, invalid value", "a:b", zero, "invalid key"},
      {"key checked first: invalid key, value too long", "a\n", v256, "invalid key"},
      {"key length before key bytes", std::string(300, ':'), "v", "key too long"},
      {"value length before value bytes", "a", std::string(256, '\0'), "value too long"},
      {"255-byte key holding a colon", std::string(254, 'k') + ":", "v", "invalid key"},
      {"255-byte value holding a zero byte", "a", std::string(254, 'v') + zero, "invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileService::refusal(c.key, c.value), c.reason);
    // An empty reason means the pair is accepted. Such pairs are not stored here, which keeps the
    // directory empty for the refused cases that follow.
    if (*c.reason == '\0') continue;
    // A refused pair is not stored, and nothing is written.
    FileService fs;
    // pushKeyFile makes the same check itself, before it touches a file, so a caller that did not
    // ask refusal first still cannot store such a pair.
    EXPECT_EQ(fs.pushKeyFile(c.key, c.value), 0);
    EXPECT_TRUE(fs.fileMetaDataMap.empty());
    EXPECT_TRUE(entries().empty()) << "files written for a refused pair";
  }
}

TEST_F(StorageTest, RefusedPairLeavesAnExistingKeyAsItWas) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  EXPECT_EQ(store.pushKeyFile("a", std::string(256, 'v')), 0);
  // The explicit length of 3 keeps the zero byte in the string; without it the value would be "x",
  // which the store accepts.
  EXPECT_EQ(store.pushKeyFile("a", std::string("x\0y", 3)), 0);
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(store.getValue("a"), "hello");
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(meta(), "a:5:1:0\n");
}

TEST_F(StorageTest, KeyAndValueOf255BytesStoreAndReadBackWhole) {
  std::string key(255, 'k');
  std::string value;
  // i runs from 0 to 254, which gives the bytes 01 to FF once each. Zero is left out because a
  // value holding it is refused; colon, line feed and the bytes from 0x80 up are all in.
  for (int i = 0; i < 255; ++i) value += static_cast<char>(1 + i);  // every byte 01..FF
  ASSERT_EQ(store.pushKeyFile(key, value), 1);
  EXPECT_EQ(store.getValue(key), value);
  EXPECT_EQ(rec(store, key), "255:255:0");
  EXPECT_EQ(keysOf(store), std::vector<std::string>{key}) << "the index holds the whole key";
  EXPECT_EQ(readFile(store.getFilePath(key)), key + value);
  EXPECT_EQ(meta(), key + ":255:255:0\n");
  FileService after = reloaded();
  EXPECT_EQ(after.getValue(key), value);
  EXPECT_EQ(rec(after, key), "255:255:0");
}

TEST_F(StorageTest, LoaderSkipsAKeyTooLongForTheRecord) {
  const std::string k256(256, 'k');
  // The two lines stand on either side of the limit: 256 bytes is skipped and 255 is loaded. The
  // good line comes second, so skipping the first must not end the load.
  writeFile(kMetadataPath, k256 + ":1:0:0\n" + std::string(255, 'k') + ":1:0:0\n");
  FileService fs = reloaded();
  EXPECT_EQ(rec(fs, k256), "none");
  EXPECT_EQ(rec(fs, std::string(255, 'k')), "1:0:0");
}

// ---------------------------------------------------------------------------
// writeToFile (mended: it reports whether the whole line was written)

TEST_F(StorageTest, WriteToFileAppendsTheTextAsItIs) {
  EXPECT_TRUE(store.writeToFile("f.txt", "one\n"));
  EXPECT_EQ(readFile("f.txt"), "one\n") << "the file is created";
  EXPECT_TRUE(store.writeToFile("f.txt", "two\n"));
  EXPECT_EQ(readFile("f.txt"), "one\ntwo\n") << "no line end added, no line feed before a whole line";
  // Writing an empty text succeeds and changes nothing in a file that ends in a line feed, and it
  // still creates a file that is missing, as the next case shows.
  EXPECT_TRUE(store.writeToFile("f.txt", ""));
  EXPECT_EQ(readFile("f.txt"), "one\ntwo\n");
  EXPECT_TRUE(store.writeToFile("e.txt", ""));
  EXPECT_EQ(readFile("e.txt"), "") << "an empty file gets no line feed";
  EXPECT_TRUE(store.writeToFile("e.txt", "x\n"));
  EXPECT_EQ(readFile("e.txt"), "x\n");
}

TEST_F(StorageTest, WriteToFileCutsATornLastLineBeforeAppending) {
  writeFile("f.txt", "torn");
  EXPECT_TRUE(store.writeToFile("f.txt", "line\n"));
  EXPECT_EQ(readFile("f.txt"), "line\n");
  // A text without a line feed is written and reported as written, but the next call sees it as
  // torn and cuts it off. A caller has to end each line with a line feed if it is to last.
  EXPECT_TRUE(store.writeToFile("f.txt", "no end"));
  EXPECT_TRUE(store.writeToFile("f.txt", "next\n"));
  EXPECT_EQ(readFile("f.txt"), "line\nnext\n");
  writeFile("g.txt", "whole\ncr\r");
  EXPECT_TRUE(store.writeToFile("g.txt", "x\n"));
  EXPECT_EQ(readFile("g.txt"), "whole\nx\n") << "only a line feed ends a line";
  // The cut has to go back through 10,000 bytes to find the last line feed. Looking only at a
  // short stretch at the end of the file would miss it, and the whole line in front must survive.
  writeFile("h.txt", "a:5:1:0\n" + std::string(10000, 'z'));
  EXPECT_TRUE(store.writeToFile("h.txt", "b:1:1:0\n"));
  EXPECT_EQ(readFile("h.txt"), "a:5:1:0\nb:1:1:0\n") << "a torn line longer than one read block";
}

TEST_F(StorageTest, WriteToFileFailsOnADirectory) {
  fs::create_directory("d.txt");
  EXPECT_FALSE(store.writeToFile("d.txt", "x\n"));
  EXPECT_TRUE(fs::is_directory("d.txt"));
  // Missing directories are not created on the way; the call fails instead.
  EXPECT_FALSE(store.writeToFile("missing/f.txt", "x\n")) << "a directory that does not exist";
}

TEST_F(StorageTest, WriteToFileFailsOnAFullDevice) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", "f.txt");
  EXPECT_FALSE(store.writeToFile("f.txt", "x\n"));
  EXPECT_FALSE(store.writeToFile("f.txt", std::string(100000, 'x')));
  // Undoing the failed write must not remove or replace what stands at the path, so the link has
  // to be there still.
  EXPECT_TRUE(fs::is_symlink("f.txt"));
}

TEST_F(StorageTest, WriteToFileCutShortLeavesTheFileAsItWas) {
  writeFile("f.txt", "first\n");
  bool written = true;
  {
    FileSizeLimit limit(10);  // room for 4 of the 12 bytes
    ASSERT_TRUE(limit.ok());
    written = store.writeToFile("f.txt", "second line\n");
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(readFile("f.txt"), "first\n") << "the partial line is cut off";

  writeFile("g.txt", "whole\ntorn");
  {
    // The file has 10 bytes at this point, already more than the limit. The torn text is cut
    // first, which brings it to 6, and then 2 of the 5 bytes of "line\n" go in before the write
    // stops. Undoing goes back to 6 and not to 10, so the torn text does not return.
    FileSizeLimit limit(8);  // once the torn text is cut, 2 bytes of the line fit
    ASSERT_TRUE(limit.ok());
    written = store.writeToFile("g.txt", "line\n");
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(readFile("g.txt"), "whole\n") << "the torn text and the partial line are both gone";

  EXPECT_TRUE(store.writeToFile("f.txt", "second line\n")) << "with room again";
  EXPECT_EQ(readFile("f.txt"), "first\nsecond line\n");
}

// ---------------------------------------------------------------------------
// Mended faults of pushKeyFile and popKeyFile, provoked for real

TEST_F(StorageTest, ShardFileIsADirectory) {
  fs::create_directory("7.txt");
  // A store writes the shard record first and the metadata line second. A failure at the shard
  // therefore ends the call before any line could name a value that is not there.
  EXPECT_EQ(store.pushKeyFile("a", "hello"), 0);
  EXPECT_EQ(rec(store, "a"), "none");
  EXPECT_FALSE(fileExists(kMetadataPath)) << "no metadata line for a value that was not stored";
  EXPECT_TRUE(fs::is_directory("7.txt"));
  EXPECT_TRUE(reloaded().fileMetaDataMap.empty());
}

TEST_F(StorageTest, ShardFileIsADirectoryAfterAStore) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  // The real shard is set aside, not deleted, so that its bytes can be checked for changes once it
  // is back.
  fs::rename("7.txt", "7.keep");
  fs::create_directory("7.txt");

  EXPECT_EQ(store.pushKeyFile("a", "xy"), 0);
  EXPECT_EQ(rec(store, "a"), "5:1:0") << "the index keeps pointing at the previous value";
  EXPECT_EQ(meta(), "a:5:1:0\n");

  fs::remove("7.txt");
  fs::rename("7.keep", "7.txt");
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(store.getValue("a"), "hello");
  FileService after = reloaded();
  EXPECT_EQ(rec(after, "a"), "5:1:0");
  EXPECT_EQ(after.getValue("a"), "hello");
}

TEST_F(StorageTest, ShardFileIsASymlinkToDevFull) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  fs::rename("7.txt", "7.keep");
  fs::create_symlink("/dev/full", "7.txt");

  EXPECT_EQ(store.pushKeyFile("a", "xy"), 0) << "the shard record cannot be written";
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  // "C" is byte 67, which also maps to 7.txt. The failure thus hits a key without any earlier
  // record as well as an update, and the two must leave different traces: an old record kept, or
  // none at all.
  EXPECT_EQ(store.pushKeyFile("C", "new key"), 0);
  EXPECT_EQ(rec(store, "C"), "none") << "a new key gets no record";
  EXPECT_EQ(meta(), "a:5:1:0\n") << "no metadata line";
  EXPECT_TRUE(fs::is_symlink("7.txt"));

  fs::remove("7.txt");
  fs::rename("7.keep", "7.txt");
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(store.getValue("a"), "hello");
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "hello");
  EXPECT_EQ(rec(after, "C"), "none");
}

TEST_F(StorageTest, ShardWriteCutShort) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);  // 7.txt: 6 bytes, metadata.txt: 8
  int result = -1;
  {
    FileSizeLimit limit(8);  // 2 of the 6 bytes "axyzuv" fit
    ASSERT_TRUE(limit.ok());
    result = store.pushKeyFile("a", "xyzuv");
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(readFile("7.txt"), "ahello") << "the partial record is cut off";
  EXPECT_EQ(meta(), "a:5:1:0\n");
  EXPECT_EQ(store.getValue("a"), "hello");

  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1) << "with room again";
  // The cut brought the shard back to 6 bytes, so the value lands at 7. Had the two stray bytes
  // stayed, it would be at 9 and the shard would carry bytes that belong to no record.
  EXPECT_EQ(readFile("7.txt"), "ahelloaxy") << "the next record starts where the cut one did";
  EXPECT_EQ(meta(), "a:5:1:0\na:2:7:0\n");
  EXPECT_EQ(reloaded().getValue("a"), "xy");
}

TEST_F(StorageTest, MetadataIsADirectory) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);
  ASSERT_EQ(store.popKeyFile("b"), 1);
  const std::string metaBefore = "a:5:1:0\nb:3:1:0\nb:3:1:1\n";
  ASSERT_EQ(meta(), metaBefore);
  fs::rename(kMetadataPath, "metadata.keep");
  fs::create_directory(kMetadataPath);

  // Here the shard record does get written, since it comes first, and the metadata line is what
  // fails. The store then has to take the record back out of the shard and leave the index alone.
  EXPECT_EQ(store.pushKeyFile("a", "xy"), 0) << "the metadata line cannot be written";
  EXPECT_EQ(rec(store, "a"), "5:1:0") << "the index keeps pointing at the previous value";
  EXPECT_EQ(store.getValue("a"), "hello");
  EXPECT_EQ(readFile("7.txt"), "ahello") << "the shard record is cut off again";

  EXPECT_EQ(store.pushKeyFile("b", "again"), 0) << "a deleted key";
  EXPECT_EQ(rec(store, "b"), "deleted") << "stays deleted";
  EXPECT_EQ(readFile("8.txt"), "bbee");

  EXPECT_EQ(store.pushKeyFile("c", "new"), 0) << "a new key";
  EXPECT_EQ(rec(store, "c"), "none");
  // "c" is byte 99, so its shard is 9.txt, which did not exist before this call. Undoing the store
  // means removing the file, not leaving it behind with 0 bytes.
  EXPECT_FALSE(fileExists("9.txt")) << "the shard file this store created is gone again";

  EXPECT_EQ(store.popKeyFile("a"), -1) << "the delete line cannot be written";
  EXPECT_EQ(rec(store, "a"), "5:1:0") << "the key stays live";
  EXPECT_EQ(store.getValue("a"), "hello");
  // The key is already deleted, so no line is needed and the broken metadata file is not a failure
  // for this call. That is why the answer is 0 while deleting the live key "a" gives -1.
  EXPECT_EQ(store.popKeyFile("b"), 0) << "already deleted: nothing to write, no failure";
  EXPECT_EQ(store.popKeyFile("c"), 0);
  EXPECT_TRUE(reloaded().fileMetaDataMap.empty()) << "a directory as metadata.txt loads as an empty index";

  fs::remove(kMetadataPath);
  fs::rename("metadata.keep", kMetadataPath);
  EXPECT_EQ(meta(), metaBefore);
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "hello");
  EXPECT_EQ(rec(after, "b"), "deleted");
  EXPECT_EQ(rec(after, "c"), "none");

  // The same instance carries on once the file is back.
  EXPECT_EQ(store.popKeyFile("a"), 1);
  // The failed attempts left neither record nor counter behind, so the same instance can store "c"
  // as a new key without reloading.
  EXPECT_EQ(store.pushKeyFile("c", "new"), 1);
  EXPECT_EQ(readFile("9.txt"), "cnew");
  EXPECT_EQ(meta(), metaBefore + "a:5:1:1\nc:3:1:0\n");
  EXPECT_EQ(indexOf(reloaded()), indexOf(store));
}

TEST_F(StorageTest, MetadataIsASymlinkToDevFull) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  fs::rename(kMetadataPath, "metadata.keep");
  fs::create_symlink("/dev/full", kMetadataPath);

  EXPECT_EQ(store.pushKeyFile("a", "xy"), 0);
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(store.popKeyFile("a"), -1);
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(store.getValue("a"), "hello");
  EXPECT_EQ(store.pushKeyFile("C", "v"), 0);
  EXPECT_EQ(rec(store, "C"), "none");
  // 7.txt was there before the failed store of "C", so it is cut back to its earlier 6 bytes and
  // kept, unlike a shard the failed store itself has made.
  EXPECT_EQ(readFile("7.txt"), "ahello");

  fs::remove(kMetadataPath);
  fs::rename("metadata.keep", kMetadataPath);
  EXPECT_EQ(meta(), "a:5:1:0\n");
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "hello");
}

TEST_F(StorageTest, MetadataWriteCutShort) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);  // metadata.txt: 16 bytes, shards 6 and 4
  int pushed = -1, popped = -1;
  {
    // metadata.txt has 16 bytes, so the limit leaves room for 3 more, while "axy" takes 7.txt from
    // 6 to 9 bytes and fits. The failure therefore comes at the second step of the store, after
    // the shard was written.
    FileSizeLimit limit(19);  // 3 of the 8 bytes of "a:2:7:0\n" fit; "axy" fits in 7.txt
    ASSERT_TRUE(limit.ok());
    pushed = store.pushKeyFile("a", "xy");
    // The failed store cut metadata.txt back to 16 bytes, so the deletion line meets the same 3
    // bytes of room and fails the same way.
    popped = store.popKeyFile("b");
  }
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(popped, -1);
  EXPECT_EQ(meta(), "a:5:1:0\nb:3:1:0\n") << "no partial line left behind";
  EXPECT_EQ(readFile("7.txt"), "ahello");
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(rec(store, "b"), "3:1:0") << "b stays live";
  EXPECT_EQ(store.getValue("b"), "bee");

  ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);
  EXPECT_EQ(meta(), "a:5:1:0\nb:3:1:0\na:2:7:0\n") << "the next line starts cleanly";
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "xy");
  EXPECT_EQ(after.getValue("b"), "bee");
}

TEST_F(StorageTest, MalformedLinesAreSkippedAndATornLastLineIsNotLoaded) {
  writeFile("7.txt", "ahello");  // a (97)
  writeFile("11.txt", "eXYZ");   // e (101)
  writeFile("10.txt", "dX");     // d (100)
  const std::string lines =
      "a:5:1:0\n"
      "no colon at all\n"
      "b:1:2\n"                          // three fields
      "b:1\n"                            // two fields
      "\n"                               // empty line
      "c:x:1:0\n"                        // size not a number
      "c:-1:1:0\n"                       // size with a sign
      "c:+1:1:0\n"
      "c: 1:1:0\n"                       // size with a blank
      "c:1 :1:0\n"
      "c::1:0\n"                         // empty size
      "c:1:y:0\n"                        // offset not a number
      "c:1::0\n"                         // empty offset
      "c:1:-1:0\n"
      "c:1:0x1:0\n"
      "c:2147483648:1:0\n"               // size beyond int32
      "c:99999999999:1:0\n"
      "c:1:18446744073709551616:0\n"     // offset beyond uint64
      "c:1:99999999999999999999999:0\n"
      "c:256:1:0\n"                       // size above the largest value
      "c:2147483647:1:0\n"
      "d:255:18446744073709551615:0\n"   // the largest that fit
      "e:3:1:0\n"
      "a:5:1:x:y\n"                      // well-formed: deleted text "x:y"
      "a:5:1:0\n"
      "f:3:1";                           // torn: no line feed
  writeFile(kMetadataPath, lines);

  FileService fs = reloaded();
  // The three live keys are "a", "d" and "e". "a" is marked deleted by the line ending in "x:y"
  // and made live again by the one after it; "d" carries the largest size and offset that still
  // load.
  EXPECT_EQ(keysOf(fs).size(), 3u) << testing::PrintToString(indexOf(fs));
  EXPECT_EQ(rec(fs, "a"), "5:1:0");
  EXPECT_EQ(fs.getValue("a"), "hello");
  EXPECT_EQ(rec(fs, "e"), "3:1:0");
  EXPECT_EQ(fs.getValue("e"), "XYZ");
  EXPECT_EQ(rec(fs, "d"), "255:18446744073709551615:0");
  EXPECT_EQ(fs.getValue("d"), "") << "a record beyond the shard file reads as empty";
  EXPECT_EQ(rec(fs, "b"), "none");
  EXPECT_EQ(rec(fs, "c"), "none");
  EXPECT_EQ(rec(fs, "f"), "none") << "the torn last line";
  // The blank line and the lines that were skipped must not leave a record under the empty key.
  EXPECT_EQ(rec(fs, ""), "none");
  EXPECT_EQ(meta(), lines) << "loading changes nothing";

  // The next append cuts the torn text off and starts a line of its own,
  // and the key it stores survives the next reload.
  const std::string whole = lines.substr(0, lines.rfind('\n') + 1);
  ASSERT_EQ(fs.pushKeyFile("g", "new"), 1);
  EXPECT_EQ(readFile("13.txt"), "gnew");
  // Only the unfinished text behind the last line feed is cut. The malformed lines are complete
  // lines, so they stay in the file, and a later load skips them again.
  EXPECT_EQ(meta(), whole + "g:3:1:0\n");
  ASSERT_EQ(fs.popKeyFile("e"), 1);
  EXPECT_EQ(meta(), whole + "g:3:1:0\ne:3:1:1\n");
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(fs));
  EXPECT_EQ(after.getValue("g"), "new");
  EXPECT_EQ(after.getValue("a"), "hello");
  EXPECT_EQ(rec(after, "e"), "deleted");
  EXPECT_EQ(rec(after, "f"), "none");
}

TEST_F(StorageTest, TornLastLineNeverChangesAnEarlierRecord) {
  // A crash can cut a store's metadata line anywhere. Whatever is left of
  // it, the key keeps its earlier value, now and after the next append.
  for (const std::string torn : {"a:2:7:0", "a:2:7:", "a:2:7", "a:2:", "a:2", "a:", "a"}) {
    SCOPED_TRACE("torn last line '" + torn + "'");
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    // The shard already holds the record "axy" that the torn line was to name. Its bytes are
    // there, but with no whole line pointing at them the key stays at "hello".
    writeFile("7.txt", "ahelloaxy");
    writeFile(kMetadataPath, "a:5:1:0\n" + torn);
    FileService fs = reloaded();
    EXPECT_EQ(rec(fs, "a"), "5:1:0") << "not loaded while torn";
    EXPECT_EQ(fs.getValue("a"), "hello");
    ASSERT_EQ(fs.pushKeyFile("b", "bee"), 1);
    EXPECT_EQ(meta(), "a:5:1:0\nb:3:1:0\n");
    FileService after = reloaded();
    EXPECT_EQ(rec(after, "a"), "5:1:0");
    EXPECT_EQ(after.getValue("a"), "hello");
    EXPECT_EQ(after.getValue("b"), "bee");
  }
}

TEST_F(StorageTest, TornLineAfterAFailedAppendCannotArise) {
  // A failed append is cut back, so a torn line comes only from a crash: a
  // store after a failed one leaves only whole lines.
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  int failed = -1;
  {
    // metadata.txt has 8 bytes, so 4 of the next line's 8 fit, while the shard grows from 6 to 9
    // and stays under the limit. It is the metadata line that is cut in the middle.
    FileSizeLimit limit(12);
    ASSERT_TRUE(limit.ok());
    failed = store.pushKeyFile("a", "xy");
  }
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);
  EXPECT_EQ(meta(), "a:5:1:0\nb:3:1:0\n");
}

TEST_F(StorageTest, TruncatedShardFileReadsAsEmpty) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  ASSERT_EQ(store.pushKeyFile("C", "world"), 1);  // 7.txt: "ahelloCworld"
  ASSERT_EQ(store.pushKeyFile("e", ""), 1);       // 11.txt: "e", value of 0 bytes at 1

  // The shard had 12 bytes, and the value of "C" takes bytes 7 to 11. With 11 left, 4 of its 5
  // bytes are still there, and the read gives nothing rather than those four.
  fs::resize_file("7.txt", 11);  // world lacks its last byte
  EXPECT_EQ(store.getValue("C"), "");
  EXPECT_EQ(store.getValue("a"), "hello") << "a value still wholly in the file";
  EXPECT_EQ(rec(store, "C"), "5:7:0") << "the record is kept";
  {
    FileService after = reloaded();
    EXPECT_EQ(after.getValue("C"), "");
    EXPECT_EQ(after.getValue("a"), "hello");
  }

  fs::resize_file("7.txt", 6);  // exactly the end of hello
  // The value starts at 1 and has 5 bytes, so it ends at 6, exactly the file's length. Reaching
  // the end is allowed; passing it is not.
  EXPECT_EQ(store.getValue("a"), "hello");
  EXPECT_EQ(store.getValue("C"), "") << "offset at the end of the file";
  fs::resize_file("7.txt", 3);  // the offset of C lies beyond the end
  EXPECT_EQ(store.getValue("a"), "");
  EXPECT_EQ(store.getValue("C"), "");
  fs::resize_file("7.txt", 0);
  EXPECT_EQ(store.getValue("a"), "");
  fs::remove("7.txt");
  EXPECT_EQ(store.getValue("a"), "") << "missing shard file";

  // The empty value of "e" has offset 1 and the file now has 0 bytes. No byte would need to be
  // read, yet the offset itself lies outside the file.
  fs::resize_file("11.txt", 0);  // an empty value whose offset now lies past the end
  EXPECT_EQ(store.getValue("e"), "");

  EXPECT_EQ(meta(), "a:5:1:0\nC:5:7:0\ne:0:1:0\n") << "reading writes nothing";
  FileService after = reloaded();
  EXPECT_EQ(indexOf(after), indexOf(store));
  EXPECT_EQ(after.getValue("a"), "");

  // A store appends behind whatever the file now holds.
  ASSERT_EQ(store.pushKeyFile("a", "again"), 1);
  // The shard was removed, so this store makes it anew and the record starts at 0. The record
  // "5:1:0" equals the old one because "again" is as long as "hello". The record of "C" still
  // points at 7, beyond the 6 bytes now there.
  EXPECT_EQ(readFile("7.txt"), "aagain");
  EXPECT_EQ(rec(store, "a"), "5:1:0");
  EXPECT_EQ(reloaded().getValue("a"), "again");
}

// ---------------------------------------------------------------------------
// Files that are not regular files, reads that fail, and what a read tells

using Outcome = FileService::ValueRead::Outcome;

const char* nameOf(Outcome outcome) {
  // There is no default case, so a compiler that checks enum switches can point out an outcome
  // added later and not named here.
  switch (outcome) {
    case Outcome::Found: return "Found";
    case Outcome::NoRecord: return "NoRecord";
    case Outcome::Deleted: return "Deleted";
    case Outcome::NoShard: return "NoShard";
    case Outcome::PastEnd: return "PastEnd";
    case Outcome::Failed: return "Failed";
  }
  return "?";
}

// "Outcome", "Found=value" or "Failed: reason".
std::string readOf(FileService& fs, const std::string& key) {
  // Each check through this helper reads the key twice, by readValue and by getValue, so the test
  // of one also holds the other to the same answer.
  FileService::ValueRead read = fs.readValue(key);
  std::string out = nameOf(read.outcome);
  if (read.found()) out += "=" + read.value;
  if (read.failed()) out += ": " + read.reason;
  EXPECT_EQ(fs.getValue(key), read.value) << "getValue is the found value or nothing";
  // An outcome other than Found must carry no bytes, since a caller of getValue sees the value
  // alone and would take leftovers for data.
  if (!read.found()) {
    EXPECT_EQ(read.value, "") << out;
  }
  return out;
}

TEST_F(StorageTest, ReadValueTellsWhatItFound) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);  // 7.txt
  ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);    // 8.txt
  ASSERT_EQ(store.popKeyFile("b"), 1);
  ASSERT_EQ(store.pushKeyFile("e", ""), 1);       // 11.txt
  EXPECT_EQ(readOf(store, "a"), "Found=hello");
  // The offset 1 is equal to the length of 11.txt, which counts as inside for a value of 0 bytes.
  // This is what readValue adds to getValue, where an empty value and a missing key look alike.
  EXPECT_EQ(readOf(store, "e"), "Found=") << "an empty value is found, and empty";
  EXPECT_EQ(readOf(store, "never"), "NoRecord");
  EXPECT_EQ(readOf(store, "b"), "Deleted");
  // The value of "a" needs bytes 1 to 5, and the file now ends at 3. The record is kept, so the
  // outcome is PastEnd and not NoRecord.
  fs::resize_file("7.txt", 3);
  EXPECT_EQ(readOf(store, "a"), "PastEnd");
  fs::remove("7.txt");
  EXPECT_EQ(readOf(store, "a"), "NoShard");
  fs::create_symlink("elsewhere.txt", "7.txt");
  EXPECT_EQ(readOf(store, "a"), "NoShard") << "a link to nothing is a missing file";
  writeFile("elsewhere.txt", "ahello");
  EXPECT_EQ(readOf(store, "a"), "Found=hello") << "a link to a regular file is followed";
}

TEST_F(StorageTest, ShardThatIsNotARegularFileFailsReadsAndStores) {
  for (const kvtest::StandCase& c : kvtest::everyStand()) {
    SCOPED_TRACE(std::string("7.txt is ") + describe(c.stand));
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    FileService fs;
    ASSERT_EQ(fs.pushKeyFile("a", "hello"), 1);
    fs::rename("7.txt", "7.keep");
    kvtest::makeStand("7.txt", c.stand);

    // A FIFO must neither hang the read nor the store.
    EXPECT_EQ(readOf(fs, "a"), std::string("Failed: ") + c.reason);
    EXPECT_EQ(fs.pushKeyFile("a", "xy"), 0) << "an update";
    EXPECT_EQ(fs.pushKeyFile("C", "new"), 0) << "a new key of the same shard";
    EXPECT_EQ(rec(fs, "a"), "5:1:0");
    EXPECT_EQ(rec(fs, "C"), "none");
    EXPECT_EQ(meta(), "a:5:1:0\n") << "no metadata line for a store that failed";
    EXPECT_EQ(entries(), (std::vector<std::string>{"7.keep", "7.txt", "metadata.txt"}));
    // symlink_status looks at the entry itself and does not follow a link, so a stand that is a
    // link is judged as the link it is.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status("7.txt"))) << "left in place as it was";

    fs::remove("7.txt");
    fs::rename("7.keep", "7.txt");
    EXPECT_EQ(readFile("7.txt"), "ahello");
    EXPECT_EQ(readOf(fs, "a"), "Found=hello");
    FileService after = reloaded();
    EXPECT_EQ(indexOf(after), indexOf(fs));
  }
}

TEST_F(StorageTest, ShardLinkedToARegularFileIsWrittenThrough) {
  writeFile("elsewhere.txt", "");
  fs::create_symlink("elsewhere.txt", "7.txt");
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  EXPECT_EQ(readFile("elsewhere.txt"), "ahello");
  // The record goes into the link's target and the link stays. Writing a new file and renaming it
  // over 7.txt would have replaced the link.
  EXPECT_TRUE(fs::is_symlink("7.txt"));
  EXPECT_EQ(reloaded().getValue("a"), "hello");
}

TEST_F(StorageTest, MetadataThatIsNotARegularFileFailsWritesAndTheLoad) {
  for (const kvtest::StandCase& c : kvtest::everyStand()) {
    SCOPED_TRACE(std::string("metadata.txt is ") + describe(c.stand));
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    kvtest::makeStand(kMetadataPath, c.stand);
    FileService fs;
    // The text set beforehand shows whether the call wrote a reason: a failed load must replace
    // it, and the successful load at the end of the test must leave it alone.
    std::string why = "unchanged";
    EXPECT_FALSE(fs.getMetaData(&why));
    EXPECT_EQ(why, c.reason);
    EXPECT_FALSE(fs.getMetaData()) << "without asking why";
    // /dev/null took every line and kept none: a store must not be told it
    // was written.
    EXPECT_FALSE(fs.writeToFile(kMetadataPath, "a:5:1:0\n"));
    EXPECT_EQ(fs.pushKeyFile("a", "hello"), 0);
    EXPECT_EQ(rec(fs, "a"), "none");
    // The shard record is written before the metadata line is tried, so 7.txt did exist for a
    // moment and had to be removed again.
    EXPECT_FALSE(fileExists("7.txt")) << "the shard this store made is gone again";
  }
  for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
  std::string why = "unchanged";
  EXPECT_TRUE(store.getMetaData(&why)) << "a missing file is a new, empty store";
  EXPECT_EQ(why, "unchanged");
  writeFile("elsewhere.txt", "a:5:1:0\n");
  fs::create_symlink("elsewhere.txt", kMetadataPath);
  FileService linked;
  EXPECT_TRUE(linked.getMetaData());
  EXPECT_EQ(rec(linked, "a"), "5:1:0") << "a link to a regular file is followed";
}

// Lowers the soft limit of open descriptors for its lifetime so that the
// next open fails with EMFILE: the limit bounds descriptor numbers, and a new
// descriptor gets the lowest free one.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // dup returns the lowest free number, and closing it at once leaves that number as the one the
    // next open would get. If descriptor 0 is not open, dup fails and ok_ stays false.
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit lowered = saved_;
    // The limit is one more than the highest number allowed. With 0 to 4 open, dup gives 5, and a
    // limit of 5 permits 0 to 4: descriptors already open keep working and the next one is
    // refused.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(StorageTest, ReadWhileDescriptorsRunOutFailsInsteadOfFindingNothing) {
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  std::string during, stored;
  {
    DescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    // The shard is there and whole; it just cannot be opened now. Reporting NoShard here would
    // tell a caller that a stored key has no value, so the outcome has to be Failed with the
    // system's reason.
    during = readOf(store, "a");
    stored = std::to_string(store.pushKeyFile("a", "xy"));
  }
  EXPECT_EQ(during, "Failed: Too many open files");
  EXPECT_EQ(stored, "0");
  EXPECT_EQ(readOf(store, "a"), "Found=hello") << "with descriptors free again";
  EXPECT_EQ(meta(), "a:5:1:0\n");
}

// Runs `check` in a child that gave up root for the unprivileged user 65534
// (root reads any file, whatever its mode). "passed", "failed", or why the
// child could not run it.
template <typename Check>
std::string asAnotherUser(Check check) {
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. _exit ends the child without running the exit handlers or flushing the buffers it
    // copied from the test program, which would print output twice.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  // A child ended by a signal has no exit status, so WIFEXITED is asked before the status is used.
  // A crash inside the check is thus not mistaken for a passed or failed one.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child did not exit";
  switch (WEXITSTATUS(status)) {
    case 0: return "passed";
    case 1: return "failed";
    default: return "could not drop root";
  }
}

TEST_F(StorageTest, FilesTheProcessMayNotReadFailWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  // The directory is opened to everyone so that the refusal can come only from the mode of the
  // file itself and not from the path leading to it.
  fs::permissions(".", fs::perms::all);
  fs::permissions("7.txt", fs::perms::none);
  // The child works on its own copy of store, index included, as fork left it. The key is found
  // there, and opening the shard is the step that is refused.
  EXPECT_EQ(asAnotherUser([this] {
              FileService::ValueRead read = store.readValue("a");
              return read.failed() && read.reason == "Permission denied";
            }),
            "passed")
      << "a shard file";
  fs::permissions(kMetadataPath, fs::perms::none);
  EXPECT_EQ(asAnotherUser([] {
              FileService fs;
              std::string why;
              return !fs.getMetaData(&why) && why == "Permission denied";
            }),
            "passed")
      << "metadata.txt";
}

TEST_F(StorageTest, EmptyKeyWithEmptyValueRecordsTheShardsLength) {
  writeFile("0.txt", "<hello");
  ASSERT_EQ(store.pushKeyFile("", ""), 1);
  // A record with neither key nor value adds no byte, so the offset cannot be taken from what was
  // written. It is the length the shard had, 6 here and 7 after "v" has been added.
  EXPECT_EQ(rec(store, ""), "0:6:0");
  EXPECT_EQ(meta(), ":0:6:0\n");
  EXPECT_EQ(readFile("0.txt"), "<hello");
  ASSERT_EQ(store.pushKeyFile("", "v"), 1);
  EXPECT_EQ(meta(), ":0:6:0\n:1:6:0\n");
  EXPECT_EQ(readOf(store, ""), "Found=v");
  ASSERT_EQ(store.pushKeyFile("", ""), 1);
  EXPECT_EQ(rec(store, ""), "0:7:0");
  EXPECT_EQ(rec(reloaded(), ""), "0:7:0");
}

TEST_F(StorageTest, CreatedFilesTakeTheirModeFromTheUmask) {
  struct Case {
    mode_t umask;
    fs::perms mode;
  };
  // A new file asks for mode 0666 and the umask takes bits away: 0666 without 022 is 0644, and
  // 0666 without 077 is 0600.
  const std::vector<Case> cases = {
      {022, fs::perms(0644)},
      {002, fs::perms(0664)},
      {0, fs::perms(0666)},
      {077, fs::perms(0600)},
  };
  for (const Case& c : cases) {
    // The trace prints the mask in decimal, so the case 022 appears as "umask 18".
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    // The umask belongs to the whole process, so the old one is put back right after the store and
    // before any assertion can leave the test.
    const mode_t previous = ::umask(c.umask);
    FileService fs;
    const int stored = fs.pushKeyFile("a", "hello");
    ::umask(previous);
    ASSERT_EQ(stored, 1);
    EXPECT_EQ(fs::status("7.txt").permissions(), c.mode) << "shard file";
    EXPECT_EQ(fs::status(kMetadataPath).permissions(), c.mode) << "metadata file";
  }
}

TEST_F(StorageTest, LoaderMemoryFollowsTheKeysNotTheLines) {
  // 200,000 lines over 3 keys: the index needs buckets for 3 keys.
  std::string lines;
  // The last line of each key decides its record: 199999 leaves 1 when divided by 3, so k1 ends at
  // 199999, k0 at 199998 and k2 at 199997.
  for (int i = 0; i < 200000; ++i) lines += "k" + std::to_string(i % 3) + ":1:" + std::to_string(i) + ":0\n";
  writeFile(kMetadataPath, lines);
  FileService fs = reloaded();
  EXPECT_EQ(fs.fileMetaDataMap.size(), 3u);
  // At one byte per slot 200,000 slots would already exceed 16 KiB, so a table sized by the number
  // of lines cannot pass.
  EXPECT_LE(fs.fileMetaDataMap.slotBytes(), 16u * 1024) << "slots for 3 keys, not for 200,000 lines";
  EXPECT_EQ(fs.stats().metadataLines, 200000u);
  EXPECT_EQ(rec(fs, "k0"), "1:199998:0");
  EXPECT_EQ(rec(fs, "k1"), "1:199999:0");
  EXPECT_EQ(rec(fs, "k2"), "1:199997:0");
}

TEST_F(StorageTest, LoaderReadsLinesAcrossBlocksAndSkipsOnesTooLong) {
  std::string lines;
  std::map<std::string, std::string> expected;
  for (int i = 0; lines.size() < 4 * 64 * 1024; ++i) {
    // The tail of 0 to 199 letters gives the lines many different lengths, so that line ends fall
    // at varying places and some lines run across the border between two blocks.
    const std::string key = "key" + std::to_string(i % 5000) + std::string(i % 200, 'x');
    const std::string size = std::to_string(i % 256);
    lines += key + ":" + size + ":" + std::to_string(i) + ":" + (i % 7 == 0 ? "1" : "0") + "\n";
    // For i = 7 the line marks its key deleted, as 7 divides evenly by 7; for i = 8 the record is
    // "8:8:0". Assigning into the map keeps the latest entry for a key, the same rule the loader
    // follows.
    expected[key] = i % 7 == 0 ? "deleted" : size + ":" + std::to_string(i) + ":0";
  }
  // A well-formed line too long to hold (its deleted text runs on) is
  // skipped, and the lines after it count.
  lines += "key0:1:1:" + std::string(200000, '0') + "\n";
  // This line loads only if the loader finds the true end of the long line before it and resumes
  // there. Resuming in the middle of the zeros would lose it or join it to the rest.
  lines += "last:1:2:0\n";
  expected["last"] = "1:2:0";
  writeFile(kMetadataPath, lines);
  FileService fs = reloaded();
  // The map's size counts live keys alone, so the deleted ones are counted here and taken off the
  // expected total.
  const auto deleted = static_cast<size_t>(std::count_if(
      expected.begin(), expected.end(), [](const auto& entry) { return entry.second == "deleted"; }));
  ASSERT_EQ(fs.fileMetaDataMap.size(), expected.size() - deleted);
  EXPECT_EQ(fs.stats().deletedKeys, deleted);
  for (const auto& [key, record] : expected) EXPECT_EQ(rec(fs, key), record) << "key " << key;
}

TEST_F(StorageTest, LineWithAHugeSizeIsSkippedAndReadsNothing) {
  // Sparse: what a hand-made line might point into.
  writeFile("9.txt", "");
  // Growing the file leaves a hole, so the 3 GiB take next to no room on disk. The ull suffix
  // keeps the shift in 64 bits, as the result does not fit an int.
  fs::resize_file("9.txt", 3ull << 30);
  // 2147483647 is the largest int32_t, so it passes as a number, but it is far above the 255 bytes
  // a value may have. The line is dropped at load, so no read can later ask for a buffer of that
  // size.
  writeFile(kMetadataPath, "big:2147483647:3:0\nsmall:1:0:0\n");
  FileService fs = reloaded();
  EXPECT_EQ(rec(fs, "big"), "none");
  EXPECT_EQ(readOf(fs, "big"), "NoRecord");
  EXPECT_EQ(rec(fs, "small"), "1:0:0");
}

}  // namespace
