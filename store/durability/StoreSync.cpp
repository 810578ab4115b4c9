#include "store/durability/StoreSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "base/TestHooks.h"
#include "base/UniqueFd.h"
#include "logs/colorlog.h"
#include "store/directory/StoreDirectory.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace {

constexpr const char* kTag = "StoreSync";

int syncDescriptor(int fd, bool dataOnly) {
  int result;
  do {
    result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Threads that sync descriptors side by side with the caller: one journal
// commit of the file system can then carry the syncs of several files. A
// batch is done by its caller too, so it finishes even when no thread
// could be started.
class SyncThreads {
 public:
  struct Job {
    int fd;
    bool dataOnly;
    int error = 0;  // errno of the failed sync, 0 when it was made
  };

  static SyncThreads& shared() {
    static SyncThreads threads;
    return threads;
  }

  // Syncs every job's descriptor, some on the threads; returns when all are done.
  void run(std::vector<Job>& jobs) {
    if (jobs.size() == 1) {
      jobs[0].error = syncDescriptor(jobs[0].fd, jobs[0].dataOnly);
      return;
    }
    Batch batch{jobs, jobs.size()};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      startThreads();
      for (Job& job : jobs) queue_.push_back({&batch, &job});
    }
    // One thread woken per job but the caller's own: waking every thread
    // for a group's two syncs had them all contend for the queue.
    for (size_t i = 1; i < jobs.size(); ++i) work_.notify_one();
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.empty()) {
          done_.wait(lock, [&batch] { return batch.remaining == 0; });
          return;
        }
        item = queue_.front();
        queue_.pop_front();
      }
      perform(item);
    }
  }

 private:
  struct Batch {
    std::vector<Job>& jobs;
    size_t remaining;  // guarded by mutex_
  };
  struct Item {
    Batch* batch = nullptr;
    Job* job = nullptr;
  };
  static constexpr size_t kThreads = 15;

  SyncThreads() = default;
  ~SyncThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Called with mutex_ held; a thread that cannot be made leaves the work
  // to the others and the caller.
  void startThreads() {
    while (threads_.size() < kThreads) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (...) {
        return;
      }
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Item item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      perform(item);
      lock.lock();
    }
  }

  void perform(const Item& item) {
    item.job->error = syncDescriptor(item.job->fd, item.job->dataOnly);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--item.batch->remaining == 0) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace

StoreSync& StoreSync::process() {
  static StoreSync sync;
  return sync;
}

bool StoreSync::configure(SyncMode mode, bool syncNow, std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notedFiles_ = nullptr;
    notedPin_.reset();
    notedShards_.clear();
    notedMetadata_ = false;
    latchCause_.clear();
  }
  latched_ = false;
  syncs_ = commits_ = changes_ = rounds_ = failures_ = 0;
  mode_.store(mode, std::memory_order_release);
  if (!syncNow) return true;
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirectoryListing listing;
  if (!directory.ok()) {
    why = std::string("cannot open the data directory: ") + std::strerror(errno);
    return false;
  }
  if (!listDirectory(directory.get(), listing, why)) return false;
  SyncedFiles files(directory.get());
  if (!syncFiles(files, listing.storeFiles, false) || !syncDirectoryFor(files, listing.storeFiles)) {
    why = latchCause();
    return false;
  }
  return true;
}

void StoreSync::follow() {
  std::shared_ptr<const void> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  // The new directory was synced whole, files and names, before it was
  // swapped in; what was noted belongs to the old one. Its pin goes once
  // the lock is released (it may run the old version's release).
  notedFiles_ = nullptr;
  dropped = std::move(notedPin_);
  notedShards_.clear();
  notedMetadata_ = false;
}

bool StoreSync::syncChange(SyncedFiles& files, const std::shared_ptr<const void>& pin,
                           const std::vector<std::string>& shards, uint64_t changes) {
  switch (mode()) {
    case SyncMode::No:
      return mayChange();
    case SyncMode::EverySecond: {
      std::shared_ptr<const void> dropped;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (notedFiles_ != &files) {
          notedFiles_ = &files;
          dropped = std::exchange(notedPin_, pin);
          notedShards_.clear();
        }
        for (const std::string& shard : shards) {
          auto at = std::lower_bound(notedShards_.begin(), notedShards_.end(), shard);
          if (at == notedShards_.end() || *at != shard) notedShards_.insert(at, shard);
        }
        notedMetadata_ = true;
      }
      // Opened now, before the round: a write-back error from here on is
      // told to the descriptor the round syncs.
      for (const std::string& shard : shards) files.descriptor(shard);
      files.descriptor(kChecksumsFileName);
      files.descriptor(kMetadataFileName);
      return mayChange();
    }
    case SyncMode::Always: {
      (void)pin;  // the caller holds it across this call
      // The checksums file beside the lines whose entries it holds (a store
      // without one has nothing there to sync).
      std::vector<std::string> names(shards);
      names.push_back(kChecksumsFileName);
      names.push_back(kMetadataFileName);
      if (!syncFiles(files, names, true) || !syncDirectoryFor(files, names) || !mayChange()) return false;
      ++commits_;
      changes_ += changes;
      return true;
    }
  }
  return mayChange();
}

bool StoreSync::syncCut(SyncedFiles& files, const std::shared_ptr<const void>& pin) {
  if (mode() == SyncMode::No) return true;
  (void)pin;
  return syncFiles(files, {kChecksumsFileName, kMetadataFileName}, true);
}

bool StoreSync::syncRound() {
  SyncedFiles* files = nullptr;
  std::shared_ptr<const void> pin;
  std::vector<std::string> names;
  bool metadata = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files = std::exchange(notedFiles_, nullptr);
    pin = std::move(notedPin_);
    names.swap(notedShards_);
    metadata = std::exchange(notedMetadata_, false);
  }
  if (files == nullptr || (names.empty() && !metadata)) return mayChange();
  testhooks::fires("round-taken");
  ++rounds_;
  // A version retired meanwhile was copied whole, and synced, into the one
  // that replaced it.
  if (files->retired()) return mayChange();
  if (metadata) {
    names.push_back(kChecksumsFileName);
    names.push_back(kMetadataFileName);
  }
  return syncFiles(*files, names, true) && syncDirectoryFor(*files, names) && mayChange();
}

bool StoreSync::syncFiles(SyncedFiles& files, const std::vector<std::string>& names, bool dataOnly) {
  std::vector<SyncThreads::Job> jobs;
  std::vector<const std::string*> named;
  jobs.reserve(names.size());
  named.reserve(names.size());
  for (const std::string& name : names) {
    const int fd = files.descriptor(name);
    if (fd < 0) {
      if (errno == ENOENT && (name != kMetadataFileName || files.retired())) continue;
      if (files.retired()) continue;
      ++failures_;
      latch("cannot open " + name + " to sync it: " + std::strerror(errno));
      return false;
    }
    // Something else under a store file's name (a FIFO, a directory) holds
    // nothing of the store's: serving reports it, syncing passes it by.
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) continue;
    jobs.push_back({fd, dataOnly});
    named.push_back(&name);
  }
  if (jobs.empty()) return true;
  syncs_ += jobs.size();
  SyncThreads::shared().run(jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].error == 0) continue;
    failures_ += 1;
    latch("cannot sync " + *named[i] + ": " + std::strerror(jobs[i].error));
    return false;
  }
  return true;
}

bool StoreSync::syncDirectoryFor(SyncedFiles& files, const std::vector<std::string>& names) {
  const std::vector<std::string> fresh = files.freshNames(names);
  if (fresh.empty()) return true;
  UniqueFd opened;
  int directoryFd = files.dirFd();
  if (directoryFd == AT_FDCWD) {
    opened = UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.ok()) {
      ++failures_;
      latch(std::string("cannot open the data directory to sync it: ") + std::strerror(errno));
      return false;
    }
    directoryFd = opened.get();
  }
  ++syncs_;
  if (const int error = syncDescriptor(directoryFd, false); error != 0) {
    if (files.retired()) return true;
    ++failures_;
    latch(std::string("cannot sync the data directory: ") + std::strerror(error));
    return false;
  }
  files.namesDurable(fresh);
  return true;
}

void StoreSync::fail(const std::string& cause) {
  ++failures_;
  latch(cause);
}

void StoreSync::onLatch(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  onLatch_ = std::move(listener);
}

void StoreSync::latch(const std::string& cause) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latchCause_.empty()) return;
    latchCause_ = cause;
    listener = onLatch_;
  }
  latched_.store(true, std::memory_order_release);
  ERROR(kTag, cause + "; the store refuses changes until the server is restarted");
  if (listener) listener(cause);
}

StoreSync::Figures StoreSync::figures() const {
  Figures figures;
  figures.syncs = syncs_;
  figures.commits = commits_;
  figures.changes = changes_;
  figures.rounds = rounds_;
  figures.failures = failures_;
  figures.refusing = !mayChange();
  return figures;
}

std::string StoreSync::latchCause() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latchCause_;
}
