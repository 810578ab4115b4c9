// --help and --version of the real Tavrin and Mobrel, each run in a scratch
// tree laid out as it expects, holding files that a program doing its work
// would read or change: an answer must come from the program alone, with
// nothing read, nothing written and no log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ServerSettings.h"
#include "TestSupport.h"
#include "programs/ProgramHelp.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kAnswerLimit = 10s;

// Every entry under `root` but the test harness's own output files, with
// its type, and for a regular file its size and time of change: a program
// that made, removed or wrote anything there changes the listing.
std::string listing(const std::string& root) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".proc-", 0) == 0) continue;
    text += fs::relative(entry.path(), root).string();
    if (entry.is_symlink() || entry.is_fifo()) {
      text += " special";
    } else if (entry.is_directory()) {
      text += "/";
    } else {
      text += " " + std::to_string(entry.file_size()) + " " +
              std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    text += "\n";
  }
  return text;
}

// A directory's flock held for the life of the object, as a server in it
// would hold it.
class HeldDirectory {
 public:
  explicit HeldDirectory(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

 private:
  int fd_;
};

// One program's scratch tree, set so that a run that did its work could not
// pass for an answer.
struct Program {
  const char* name;
  const char* binary;
  const ProgramHelp& help;
  // A file name in the help that says where the program finds its files.
  const char* namedFile;
};

const Program kTavrin{"Tavrin", TAVRIN_BIN, tavrinHelp(), "../../Tavrin.conf"};
const Program kMobrel{"Mobrel", MOBREL_BIN, kMobrelHelp, "../Mobrel.conf"};

// Tavrin's tree holds a configuration that makes a start refuse (CACHE_SIZE
// 0) and no metadata.txt (a start that wrote would make one), and its data
// directory is locked, as by another server: a start would exit 1 with a
// log line. Mobrel's command file is a FIFO: a run that opened it would
// wait for a writer and never end by itself.
class Tree {
 public:
  enum class Lock { Held, Free };
  explicit Tree(const Program& program, Lock lock = Lock::Held) {
    if (&program == &kTavrin) {
      workdir_ = dir_.path() + "/a/b";
      fs::create_directories(workdir_);
      kvtest::writeFile(dir_.path() + "/Tavrin.conf",
                        "LISTENING_PORT 0\nCACHE_SIZE 0\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n");
      if (lock == Lock::Held) held_ = std::make_unique<HeldDirectory>(workdir_);
    } else {
      workdir_ = dir_.path() + "/run";
      fs::create_directories(workdir_);
      kvtest::makeStand(dir_.path() + "/Mobrel.conf", kvtest::Stand::Fifo);
    }
  }
  const std::string& root() const { return dir_.path(); }
  const std::string& workdir() const { return workdir_; }

 private:
  kvtest::ScratchDir dir_;
  std::string workdir_;
  std::unique_ptr<HeldDirectory> held_;
};

struct Question {
  const char* name;
  std::vector<std::string> args;
  bool help;  // the help is the answer; otherwise the version
};

const std::vector<Question>& questions() {
  static const std::vector<Question> all = {
      {"Help", {"--help"}, true},
      {"ShortHelp", {"-h"}, true},
      {"Version", {"--version"}, false},
      {"VersionAmongIgnoredArguments", {"--port", "1", "--version", "LFU"}, false},
      {"FirstQuestionDecides", {"--version", "--help"}, false},
      {"HelpBeforeVersion", {"-h", "--version"}, true},
  };
  return all;
}

// Test names in ctest's list, rather than the parameters' bytes.
void PrintTo(const Program* program, std::ostream* os) { *os << program->name; }
void PrintTo(const Question& question, std::ostream* os) { *os << question.name; }

std::string commandLine(const Program& program, const std::vector<std::string>& args) {
  std::string text = program.name;
  for (const auto& a : args) text += " " + a;
  return text;
}

class HelpAndVersion : public ::testing::TestWithParam<std::tuple<const Program*, Question>> {};

TEST_P(HelpAndVersion, AnswersAndExitsZeroTouchingNothing) {
  const Program& program = *std::get<0>(GetParam());
  const Question& question = std::get<1>(GetParam());
  SCOPED_TRACE(commandLine(program, question.args));
  Tree tree(program);
  const std::string before = listing(tree.root());

  kvtest::Process run(program.binary, question.args, tree.workdir());
  ASSERT_EQ(run.wait(kAnswerLimit), 0) << "out: " << run.out() << "\nerr: " << run.err();

  const std::string expected = question.help ? std::string(program.help.usage)
                                             : program.name + std::string(" ") + KV_PROJECT_VERSION + "\n";
  EXPECT_EQ(run.out(), expected);
  EXPECT_EQ(run.err(), "");
  EXPECT_EQ(listing(tree.root()), before);
  EXPECT_FALSE(kvtest::fileExists(tree.workdir() + "/metadata.txt"));
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion,
                         ::testing::Combine(::testing::Values(&kTavrin, &kMobrel), ::testing::ValuesIn(questions())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + std::get<1>(info.param).name;
                         });

class HelpText : public ::testing::TestWithParam<const Program*> {};

// What the help must tell: how to call it, where the files are, what each
// exit status means.
TEST_P(HelpText, SaysUsageFilesAndExitStatuses) {
  const Program& program = *GetParam();
  const std::string usage(program.help.usage);
  for (const std::string& part : {"Usage: " + std::string(program.name) + " [--help | --version",
                                  std::string(program.namedFile), std::string("Exit status:\n"),
                                  std::string("  0  "), std::string("  1  ")}) {
    EXPECT_NE(usage.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << usage;
  }
  EXPECT_EQ(usage.rfind("Usage: ", 0), 0u) << usage;
  EXPECT_EQ(usage.back(), '\n');
}

// An answer that cannot be written is no success.
TEST_P(HelpText, UnwritableAnswerExitsOne) {
  const Program& program = *GetParam();
  Tree tree(program);
  for (const char* question : {"--help", "--version"}) {
    SCOPED_TRACE(commandLine(program, {question}));
    kvtest::Process run(program.binary, {question}, tree.workdir(), [] {
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0 || ::dup2(full, 1) < 0) ::_exit(126);
    });
    ASSERT_EQ(run.wait(kAnswerLimit), 1) << run.err();
    EXPECT_EQ(run.err(), std::string(program.name) + ": cannot write to standard output\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpText, ::testing::Values(&kTavrin, &kMobrel),
                         [](const auto& info) { return std::string(info.param->name); });

// The trees above are live traps: without a question each program does its
// work and is caught by them, so an answer that passed did not start it.
TEST(HelpAndVersionTrees, TavrinWithoutQuestionRefusesOnTheLockedDirectory) {
  Tree tree(kTavrin);
  kvtest::Process run(TAVRIN_BIN, {"--port", "1"}, tree.workdir());
  ASSERT_EQ(run.wait(kAnswerLimit), 1) << run.out();
  EXPECT_NE(run.out().find("another process holds the data directory"), std::string::npos) << run.out();
}

TEST(HelpAndVersionTrees, TavrinWithoutQuestionRefusesTheConfiguration) {
  Tree tree(kTavrin, Tree::Lock::Free);
  kvtest::Process run(TAVRIN_BIN, {}, tree.workdir());
  ASSERT_EQ(run.wait(kAnswerLimit), 1) << run.out();
  EXPECT_NE(run.out().find("CACHE_SIZE must be 1 or more, read 0"), std::string::npos) << run.out();
}

TEST(HelpAndVersionTrees, MobrelWithoutQuestionWaitsOnItsCommandFile) {
  Tree tree(kMobrel);
  kvtest::Process run(MOBREL_BIN, {"-f", "x"}, tree.workdir());
  // Ended by the harness once seen still waiting; no call was made, since
  // the FIFO gave no command.
  EXPECT_EQ(run.wait(500ms), -1) << "out: " << run.out();
  run.kill(SIGKILL);
}

// The store tool answers --version as the other two programs do, also
// where a subcommand would otherwise be required.
TEST(StoreToolVersion, AnswersAndExitsZero) {
  kvtest::ScratchDir dir;
  kvtest::Process run(TAVRIN_STORE_BIN, {"--version"}, dir.path());
  ASSERT_EQ(run.wait(kAnswerLimit), 0) << "out: " << run.out() << "\nerr: " << run.err();
  EXPECT_EQ(run.out(), std::string("tavrin-store ") + KV_PROJECT_VERSION + "\n");
  EXPECT_EQ(run.err(), "");
}

TEST(StoreToolVersion, UnwritableAnswerExitsOne) {
  kvtest::ScratchDir dir;
  for (const char* question : {"--help", "--version"}) {
    SCOPED_TRACE(std::string("tavrin-store ") + question);
    kvtest::Process run(TAVRIN_STORE_BIN, {question}, dir.path(), [] {
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0 || ::dup2(full, 1) < 0) ::_exit(126);
    });
    ASSERT_EQ(run.wait(kAnswerLimit), 1) << run.err();
    EXPECT_EQ(run.err(), "tavrin-store: cannot write to standard output\n");
  }
}

struct WrappedHelp {
  const char* name;
  std::vector<std::string> args;
  const char* columns;  // COLUMNS as exported; standard output is never a terminal here
  size_t width;         // the longest line allowed
};

void PrintTo(const WrappedHelp& help, std::ostream* os) { *os << help.name; }

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The tool's help as it prints it with COLUMNS set to `columns`.
std::string storeToolHelp(const std::vector<std::string>& args, const std::string& columns) {
  kvtest::EnvironmentFor width("COLUMNS", columns);
  kvtest::ScratchDir dir;
  kvtest::Process run(TAVRIN_STORE_BIN, args, dir.path());
  EXPECT_EQ(run.wait(kAnswerLimit), 0) << "COLUMNS=" << columns << "\nerr: " << run.err();
  return run.out();
}

class StoreToolHelp : public ::testing::TestWithParam<WrappedHelp> {};

// Every line fits the width, and nothing was lost on the way: the same
// words, in the same order, as the help printed unwrapped.
TEST_P(StoreToolHelp, WrapsToTheWidthKeepingEveryWord) {
  const WrappedHelp& c = GetParam();
  const std::string help = storeToolHelp(c.args, c.columns);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), c.width) << "COLUMNS=\"" << c.columns << "\", line: \"" << line << "\"\nin:\n" << help;
  }
  EXPECT_EQ(wordsOf(help), wordsOf(storeToolHelp(c.args, "100000"))) << help;
}

INSTANTIATE_TEST_SUITE_P(Widths, StoreToolHelp,
                         ::testing::Values(WrappedHelp{"Columns60", {"--help"}, "60", 60},
                                           WrappedHelp{"Columns100", {"--help"}, "100", 100},
                                           WrappedHelp{"NoColumnsNoTerminal", {"--help"}, "", 80},
                                           WrappedHelp{"ColumnsNotANumber", {"--help"}, "wide", 80},
                                           WrappedHelp{"SubcommandColumns50", {"compact", "--help"}, "50", 50},
                                           WrappedHelp{"SubcommandNoColumns", {"load", "--help"}, "", 80}),
                         [](const auto& info) { return std::string(info.param.name); });


// The tool's help for `args`, unwrapped.
std::string storeToolHelpOf(const std::vector<std::string>& args) { return storeToolHelp(args, "100000"); }

// ---------------------------------------------------------------------------
// What the help and the manual pages name

std::string manualPage(const std::string& name) {
  return kvtest::readFile(std::string(KV_SOURCE_DIR) + "/docs/man/" + name + ".1");
}

// The source of the section `title` of a manual page, up to the next one.
std::string sectionOf(const std::string& page, const std::string& title) {
  const size_t start = page.find(".SH " + title + "\n");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

// roff's way of writing a minus in an option: "\-\-dry\-run".
std::string roffOption(const std::string& option) {
  std::string text;
  for (char c : option) text += c == '-' ? std::string("\\-") : std::string(1, c);
  return text;
}

TEST(TavrinManual, HelpAndManualPageNameEveryKeyTheServerReads) {
  const std::string help(tavrinHelp().usage);
  const std::string page = manualPage("Tavrin");
  for (const ServerSetting& row : serverSettings()) {
    EXPECT_NE(help.find("    " + std::string(row.key) + " "), std::string::npos) << row.key << " in:\n" << help;
    EXPECT_NE(page.find(".B " + std::string(row.key) + "\n"), std::string::npos) << row.key << " in Tavrin.1";
  }
  EXPECT_NE(page.find(roffOption("--check-config")), std::string::npos);
}

// Each setting a start refuses, refused by the real server's check, is
// named where --help and the manual page list the exit statuses.
TEST(TavrinManual, EveryRefusedSettingIsNamedUnderTheExitStatuses) {
  const std::string help(tavrinHelp().usage);
  const std::string helpStatuses = help.substr(help.find("Exit status:\n"));
  const std::string pageStatuses = sectionOf(manualPage("Tavrin"), "EXIT STATUS");
  ASSERT_FALSE(pageStatuses.empty());
  const std::string usable = "LISTENING_PORT 0\nCACHE_SIZE 4\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CACHE_SIZE", "0"},     {"COMPLETION_QUEUE", "0"},      {"SYNC", "sometimes"},
      {"COMPACT_PERCENT", "101"}, {"COMPACT_MIN_MB", "-1"}, {"LOG_OPERATIONS", "2"},
      {"SLOW_CALL_MS", "-1"}};
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(key + " " + value);
    Tree tree(kTavrin, Tree::Lock::Free);
    kvtest::writeFile(tree.root() + "/Tavrin.conf", usable + key + " " + value + "\n");
    kvtest::Process check(TAVRIN_BIN, {"--check-config"}, tree.workdir());
    ASSERT_EQ(check.wait(kAnswerLimit), 1) << check.out() << check.err();
    EXPECT_NE(check.err().find(key), std::string::npos) << check.err();
    EXPECT_NE(helpStatuses.find(key), std::string::npos) << helpStatuses;
    EXPECT_NE(pageStatuses.find(".B " + key + "\n"), std::string::npos) << pageStatuses;
  }
}

// The store tool's options, as each subcommand's help lists them, are all
// on its manual page, which says which subcommands are safe beside a
// running server, and calls the tool offline nowhere.
TEST(StoreToolManual, NamesEveryOptionOfEverySubcommandAndWhatIsSafeBesideAServer) {
  const std::string page = manualPage("tavrin-store");
  for (const std::string sub : {"check", "compact", "dump", "load"}) {
    const std::string help = storeToolHelpOf({sub, "--help"});
    const std::string options = help.substr(help.find("Options:"));
    std::istringstream words(options);
    for (std::string word; words >> word;) {
      if (word.rfind("--", 0) != 0 && word.find(",--") == std::string::npos) continue;
      const std::string option = word.substr(word.find("--"));
      if (option == "--help") continue;
      EXPECT_NE(page.find(roffOption(option)), std::string::npos) << sub << " " << option << " in tavrin-store.1";
    }
    EXPECT_NE(page.find(".B " + sub + "\n"), std::string::npos) << sub;
  }
  for (const char* safe : {"check", "dump", "compact --dry-run"}) {
    EXPECT_NE(storeToolHelpOf({"--help"}).find(safe), std::string::npos) << safe;
  }
  EXPECT_NE(storeToolHelpOf({"--help"}).find("safe while a server"), std::string::npos);
  EXPECT_NE(page.find("safe while a server serves the directory"), std::string::npos);
  EXPECT_EQ(page.find("offline"), std::string::npos);
}

}  // namespace
