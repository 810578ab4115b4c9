// Writes a new store into an empty directory in one pass: the bytes that
// pushKeyFile would leave there for the same pairs in the same order, without
// its system calls per pair.
//
// Each shard file, metadata.txt and the records' checksums (RecordChecksums.h:
// an entry for every line, the record's checksum taken of the bytes written)
// get a buffer of their own that goes to the file when full and at finish(). Shard names come from
// shardFileName, metadata lines from formatMetadataLine, and a
// record's offset follows the rule of pushKeyFile (the shard's length after
// the key's bytes), so the two writers cannot drift apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "store/format/StoreFileNames.h"

// Owns the descriptors of the files it made and their buffers, not the
// directory's descriptor. Not copyable; one owner, one thread.
//
// Invariant: for every shard, `length` is the bytes given to the file plus
// the bytes in its buffer, the file's length once flushed.
class StoreWriter {
 public:
  // Writes into the directory `dirFd`, which must hold no store file yet: a
  // file that exists makes add() fail rather than be appended to with wrong
  // offsets.
  explicit StoreWriter(int dirFd);
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  ~StoreWriter();

  // Stores the pair as pushKeyFile would in a store that holds the pairs
  // added so far; `valueOffset`, when given, receives the offset its
  // metadata line names. False when refused (storeRefusal) or when a
  // file cannot be made or written; error() then says why, and the writer
  // takes nothing more.
  bool add(const std::string& key, const std::string& value, uint64_t* valueOffset = nullptr);

  // Marks a key added earlier deleted, as popKeyFile would: a metadata line
  // naming its record (`valSize` bytes at `valueOffset`) with the deleted
  // flag set. False, with error(), when the line cannot be written.
  bool addDeletion(const std::string& key, int32_t valSize, uint64_t valueOffset);

  // Gives every buffer to its file and flushes to the disk each file written
  // since the last sync, and the directory when a file was made since then;
  // the files stay open for more. False at the first failure, with error().
  bool sync();

  // Gives every buffer to its file and closes the files, none of them
  // flushed to the disk (the caller does that for the whole directory).
  // False at the first failure, with error().
  bool finish();

  const std::string& error() const { return error_; }

 private:
  struct Output {
    int fd = -1;
    uint64_t length = 0;  // see the class invariant
    std::string buffer;
    bool unsynced = false;  // written since the last sync()
  };

  bool open(const std::string& name, Output& output);
  // Opens metadata.txt and the checksums file, when not yet open.
  bool openMetadata();
  // Appends a metadata line and its checksum entry; drains full buffers.
  bool appendLine(const std::string& text, std::optional<uint64_t> recordSum);
  static void append(Output& output, const char* data, size_t size);
  bool drain(Output& output, const std::string& name);
  bool fail(std::string why);
  bool syncOutput(Output& output, const std::string& name);

  int dirFd_;
  std::map<std::string, Output> shards_;  // by file name
  Output metadata_;
  Output checksums_;  // opened with metadata_, its format line first
  bool failed_ = false;
  bool madeSinceSync_ = false;  // a file was made since the last sync()
  std::string error_;
};
