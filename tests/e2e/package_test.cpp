// The Debian package built from this build tree (by the package_build
// fixture): its control fields and contents, lintian's verdict, its unit
// under systemd-analyze, its maintainer scripts run against scratch roots
// through TAVRIN_ROOT (so the machine's users, directories and services are
// left alone), and the packaged Tavrin and store tool run as the package's
// user in the layout those scripts make.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HttpGet.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 60s;
constexpr auto kStartLimit = 30s;
constexpr const char* kUnit = "usr/lib/systemd/system/tavrin.service";
constexpr const char* kState = "var/lib/tavrin";
constexpr const char* kStore = "var/lib/tavrin/store";
constexpr const char* kData = "var/lib/tavrin/store/data";
// Where the server reads its configuration, "../../Tavrin.conf" from the
// data directory: a link to the conffile.
constexpr const char* kConfig = "var/lib/tavrin/Tavrin.conf";
constexpr const char* kConffile = "etc/tavrin/Tavrin.conf";
constexpr const char* kSample = "usr/share/tavrin/Tavrin.conf";
// A configuration as an administrator changed it.
constexpr const char* kEditedConfig = "LISTENING_PORT 8081\nCACHE_SIZE 1000\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 2\n";
// The user and group an earlier install made, as uid and gid 990.
constexpr uid_t kOldUser = 990;

void writeOldInstallsUser(const std::string& root) {
  fs::create_directories(root + "/etc");
  kvtest::writeFile(root + "/etc/passwd",
                    "root:x:0:0:root:/root:/bin/sh\ntavrin:x:990:990::/var/lib/tavrin:/usr/sbin/nologin\n");
  kvtest::writeFile(root + "/etc/group", "root:x:0:\ntavrin:x:990:\n");
}

bool haveTool(const char* path) { return path[0] == '/' && ::access(path, X_OK) == 0; }

// How one run of a tool ended.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `binary` with `args` in a scratch directory of its own, with the
// variables of `env` set for it and `setup` run in the child, and waits for
// its exit.
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, const kvtest::ChildSetup& setup = {}) {
  kvtest::ScratchDir logs;
  std::map<std::string, std::optional<std::string>> previous;
  for (const auto& [name, value] : env) {
    const char* was = std::getenv(name.c_str());
    previous[name] = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  kvtest::Process process(binary, args, logs.path(), setup);
  for (const auto& [name, value] : previous) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  int status = process.wait(kToolLimit);
  return {status, process.out(), process.err()};
}

std::string describe(const std::string& binary, const std::vector<std::string>& args, const ToolRun& run) {
  std::string text = binary;
  for (const auto& a : args) text += " " + a;
  return text + " exited " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

// The one package the fixture built.
std::string packagePath() {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(KV_PACKAGE_DIR, ignored))
    if (entry.path().extension() == ".deb") found.push_back(entry.path().string());
  return found.size() == 1 ? found[0] : "";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whether anything is at `path`, a dangling link included.
bool isThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a file is at `path` once links are followed.
bool reachable(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The target of the symbolic link at `path`; empty when it is none.
std::string linkTarget(const std::string& path) {
  std::error_code notALink;
  return fs::read_symlink(path, notALink).string();
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

std::optional<Owner> ownerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

// The fields of `name`'s line in a passwd or group file; empty when absent.
std::vector<std::string> entryOf(const std::string& file, const std::string& name) {
  std::istringstream in(kvtest::fileExists(file) ? kvtest::readFile(file) : "");
  std::vector<std::string> fields;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    if (!fields.empty()) return {"<more than one entry>"};
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
  }
  return fields;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool(KV_DPKG_DEB)) GTEST_SKIP() << "dpkg-deb is not installed";
    deb_ = packagePath();
    ASSERT_FALSE(deb_.empty()) << "no single .deb in " << KV_PACKAGE_DIR << "; the package_build test makes it";
  }

  ToolRun dpkgDeb(const std::vector<std::string>& args) const {
    ToolRun run = runTool(KV_DPKG_DEB, args);
    EXPECT_EQ(run.status, 0) << describe("dpkg-deb", args, run);
    return run;
  }

  // The package unpacked into a fresh root, with the user and group files a
  // system without the package has.
  std::unique_ptr<kvtest::ScratchDir> unpacked() const {
    auto root = std::make_unique<kvtest::ScratchDir>();
    dpkgDeb({"-x", deb_, root->path()});
    kvtest::writeFile(root->make("etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    kvtest::writeFile(root->make("etc/group"), "root:x:0:\n");
    return root;
  }

  std::string deb_;
};

// ---------------------------------------------------------------------------
// What the package holds

TEST_F(Package, ControlFieldsNameTheVersionAndTheRuntimeLibraries) {
  struct Case {
    const char* field;
    std::string expected;
    bool exact;  // else a part of the value
  } cases[] = {
      {"Package", "tavrin", true},
      {"Version", KV_PACKAGE_VERSION, true},
      {"Architecture", "amd64", true},
      {"Depends", "libgrpc++", false},
      {"Depends", "libprotobuf", false},
      {"Depends", "passwd", false},
  };
  for (const auto& c : cases) {
    ToolRun run = dpkgDeb({"-f", deb_, c.field});
    std::string value = run.out.substr(0, run.out.find('\n'));
    if (c.exact) {
      EXPECT_EQ(value, c.expected) << c.field;
    } else {
      EXPECT_NE(value.find(c.expected), std::string::npos) << c.field << ": " << value;
    }
  }
}

TEST_F(Package, HoldsTheProgramsTheirManualPagesTheUnitTheConfigurationAndTheDocuments) {
  struct Case {
    std::string path;
    const char* mode;
  };
  std::vector<Case> cases = {
      {"./usr/bin/Tavrin", "-rwxr-xr-x"},
      {"./usr/bin/Mobrel", "-rwxr-xr-x"},
      {std::string("./") + kUnit, "-rw-r--r--"},
      {std::string("./") + kSample, "-rw-r--r--"},
      {"./usr/share/tavrin/Mobrel.conf", "-rw-r--r--"},
      {"./usr/share/tavrin/prometheus-scrape.yml", "-rw-r--r--"},
      {"./usr/share/tavrin/prometheus-alerts.yml", "-rw-r--r--"},
      {std::string("./") + kConffile, "-rw-r--r--"},
      {"./usr/share/doc/tavrin/README.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/copyright", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/changelog.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/Tavrin.1.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/Mobrel.1.gz", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/operations.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/performance.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/design.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/development.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/alerts.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/side-by-side.png", "-rw-r--r--"},
  };
  if (KV_STORE_TOOL) {
    cases.push_back({"./usr/bin/tavrin-store", "-rwxr-xr-x"});
    cases.push_back({"./usr/share/man/man1/tavrin-store.1.gz", "-rw-r--r--"});
  }
  // Lines of "<mode> <owner>/<group> <size> <date> <time> <path>".
  std::map<std::string, std::string> listed;
  std::istringstream in(dpkgDeb({"-c", deb_}).out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    listed[path] = mode;
  }
  for (const auto& c : cases) {
    auto it = listed.find(c.path);
    ASSERT_NE(it, listed.end()) << c.path << " is not in the package";
    EXPECT_EQ(it->second, c.mode) << c.path;
  }
}

// Every link of an installed document to a file beside it, a relative one
// ("docs/design.md", "side-by-side.png", "design.md#metrics"), leads to a
// file the package holds: a reader of /usr/share/doc/tavrin follows them
// there, not in the source tree.
TEST_F(Package, EveryRelativeLinkOfItsDocumentsLeadsToAFileItHolds) {
  auto root = unpacked();
  const fs::path docs = fs::path(root->path()) / "usr/share/doc/tavrin";
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  size_t followed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(docs)) {
    if (entry.path().extension() != ".md") continue;
    const std::string text = kvtest::readFile(entry.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1].str();
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 || target[0] == '#') continue;
      target = target.substr(0, target.find('#'));
      ++followed;
      EXPECT_TRUE(fs::exists(entry.path().parent_path() / target))
          << fs::relative(entry.path(), docs).string() << " links " << target << ", which the package does not hold";
    }
  }
  EXPECT_GT(followed, 0u) << "no relative link found under " << docs;
}

TEST_F(Package, ShipsTheSamplesOfTheSourceTreeAndAServicesConfigurationAsItsConffile) {
  auto root = unpacked();
  for (const char* name : {"Tavrin.conf", "Mobrel.conf", "prometheus-scrape.yml", "prometheus-alerts.yml"}) {
    EXPECT_EQ(kvtest::readFile(root->path() + "/usr/share/tavrin/" + name),
              kvtest::readFile(std::string(KV_SOURCE_DIR) + "/samples/" + name))
        << name;
  }
  const std::string conffile = kvtest::readFile(root->path() + "/" + kConffile);
  EXPECT_EQ(conffile, kvtest::readFile(std::string(KV_SOURCE_DIR) + "/packaging/Tavrin.conf"));
  // What a service wants rather than the sample's: a cache that holds a
  // working set (a get that misses writes the value again), changes synced
  // every second, compaction by itself, no log lines per call, and the
  // metrics on the port the packaged scrape job names.
  for (const char* line : {"\nCACHE_SIZE 1000000\n", "\nSYNC everysec\n", "\nCOMPACT_PERCENT 50\n",
                           "\nCOMPACT_MIN_MB 64\n", "\nLOG_OPERATIONS 0\n", "\nMETRICS_PORT 9464\n"}) {
    EXPECT_NE(conffile.find(line), std::string::npos) << line << "is not in the conffile:\n" << conffile;
  }
  kvtest::ScratchDir control;
  dpkgDeb({"-e", deb_, control.path() + "/DEBIAN"});
  // dpkg keeps an administrator's changes to a conffile across upgrades and
  // removes it only on purge.
  EXPECT_EQ(kvtest::readFile(control.path() + "/DEBIAN/conffiles"), std::string("/") + kConffile + "\n");
}

// The copyright file in the machine-readable format, its licence the
// LICENSE of the sources word for word (a field's continuation lines begin
// with a space, an empty line of the text is " .").
TEST_F(Package, CopyrightFileStatesTheLicenceOfTheSources) {
  auto root = unpacked();
  const std::string copyright = kvtest::readFile(root->path() + "/usr/share/doc/tavrin/copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
      << copyright;
  EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 The Tavrin developers\nLicense: Expat\n"), std::string::npos)
      << copyright;
  const std::string license = kvtest::readFile(std::string(KV_SOURCE_DIR) + "/LICENSE");
  EXPECT_NE(license.find("Copyright (c) 2026 The Tavrin developers\n"), std::string::npos) << license;
  const size_t permission = license.find("Permission is hereby granted");
  ASSERT_NE(permission, std::string::npos) << license;
  std::string asField;
  std::istringstream lines(license.substr(permission));
  for (std::string line; std::getline(lines, line);) asField += line.empty() ? " .\n" : " " + line + "\n";
  EXPECT_NE(copyright.find("License: Expat\n" + asField), std::string::npos) << "expected the licence as:\n"
                                                                             << asField << "in:\n"
                                                                             << copyright;
}

// The text of a file compressed with gzip.
std::string gunzipped(const std::string& path) {
  ToolRun run = runTool("/bin/gzip", {"-dc", path});
  EXPECT_EQ(run.status, 0) << describe("gzip", {"-dc", path}, run);
  return run.out;
}

TEST_F(Package, ChangelogAndManualPagesNameThisVersion) {
  auto root = unpacked();
  const std::string version = KV_PACKAGE_VERSION;
  std::string changelog = gunzipped(root->path() + "/usr/share/doc/tavrin/changelog.gz");
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')), "tavrin (" + version + ") unstable; urgency=medium");
  ToolRun maintainer = dpkgDeb({"-f", deb_, "Maintainer"});
  EXPECT_NE(changelog.find(" -- " + maintainer.out.substr(0, maintainer.out.find('\n')) + "  "), std::string::npos)
      << "the entries are not signed by the package's maintainer:\n" << changelog;
  std::vector<std::string> pages = {"Tavrin", "Mobrel"};
  if (KV_STORE_TOOL) pages.push_back("tavrin-store");
  for (const auto& page : pages) {
    std::string text = gunzipped(root->path() + "/usr/share/man/man1/" + page + ".1.gz");
    std::string title = text.substr(0, text.find('\n'));
    EXPECT_EQ(title.rfind(".TH ", 0), 0u) << page << ": " << title;
    EXPECT_NE(title.find("\"tavrin " + version + "\""), std::string::npos) << page << ": " << title;
    for (const char* part : {".SH FILES", ".SH EXIT STATUS", "\\-\\-help"})
      EXPECT_NE(text.find(part), std::string::npos) << page << " says nothing of " << part;
  }
}

TEST_F(Package, PassesLintian) {
  if (!haveTool(KV_LINTIAN)) GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
  // Errors and warnings, lintian's default level, each a line on standard
  // output; standard error says only that it runs as root.
  const std::vector<std::string> args = {"--fail-on", "error,warning", deb_};
  ToolRun run = runTool(KV_LINTIAN, args);
  EXPECT_EQ(run.status, 0) << describe("lintian", args, run);
  EXPECT_EQ(run.out, "") << describe("lintian", args, run);
}

TEST_F(Package, ShipsItsMaintainerScriptsExecutableAndWellFormed) {
  kvtest::ScratchDir control;
  dpkgDeb({"-e", deb_, control.path() + "/DEBIAN"});
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::string path = control.path() + "/DEBIAN/" + script;
    ASSERT_TRUE(kvtest::fileExists(path)) << script << " is not in the package";
    EXPECT_EQ(modeOf(path), 0755u) << script;
    EXPECT_EQ(kvtest::readFile(path).rfind("#!/bin/sh\n", 0), 0u) << script;
    ToolRun syntax = runTool("/bin/sh", {"-n", path});
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
  }
}

// ---------------------------------------------------------------------------
// The unit

// The unit's "Key=value" lines; a key given twice keeps every value, in order.
std::multimap<std::string, std::string> settingsOf(const std::string& unit) {
  std::multimap<std::string, std::string> settings;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

TEST_F(Package, UnitRunsTavrinTwoLevelsBelowItsConfigurationAsItsOwnUser) {
  auto root = unpacked();
  auto settings = settingsOf(kvtest::readFile(root->path() + "/" + kUnit));
  // The server reads "../../Tavrin.conf": from %S/tavrin/store/data that is
  // %S/tavrin/Tavrin.conf, where the package links the configuration. The
  // directory above the data is the writable one, for a compaction's new
  // store beside the data.
  const std::pair<const char*, const char*> expected[] = {
      {"ExecStart", "/usr/bin/Tavrin"},
      {"WorkingDirectory", "%S/tavrin/store/data"},
      // ".." from the data directory by its name here, even when it is a link.
      {"Environment", "PWD=%S/tavrin/store/data"},
      {"StateDirectory", "tavrin/store"},
      {"User", "tavrin"},
      {"Group", "tavrin"},
      {"Restart", "on-failure"},
      {"LimitNOFILE", "65536"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"ProtectSystem", "strict"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [key, value] : expected) {
    auto range = settings.equal_range(key);
    ASSERT_EQ(std::distance(range.first, range.second), 1) << key << " is not set exactly once";
    EXPECT_EQ(range.first->second, value) << key;
  }
  EXPECT_EQ(fs::path(kData).parent_path().parent_path() / "Tavrin.conf", fs::path(kConfig));
  // A path the unit makes writable (or binds) is a mount point in the
  // service's namespace, and a mount point cannot be renamed: the swap of a
  // compaction would fail. The data directory itself is never one.
  for (const char* key : {"StateDirectory", "ReadWritePaths", "BindPaths"}) {
    auto range = settings.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      std::istringstream paths(it->second);
      for (std::string path; paths >> path;) {
        EXPECT_EQ(path.find("store/data"), std::string::npos) << key << "=" << it->second;
      }
    }
  }
}

// The system's own unit directories, where the targets the unit names live.
std::vector<std::string> systemUnitDirs() {
  std::vector<std::string> dirs;
  std::istringstream in(runTool(KV_SYSTEMD_ANALYZE, {"--system", "unit-paths"}).out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 19 || line.compare(line.size() - 19, 19, "/lib/systemd/system") != 0) continue;
    std::error_code missing;
    std::string dir = fs::canonical(line, missing).string();
    if (!missing && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

TEST_F(Package, UnitPassesSystemdAnalyzeVerify) {
  if (!haveTool(KV_SYSTEMD_ANALYZE)) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  const std::vector<std::string> unitDirs = systemUnitDirs();
  ASSERT_FALSE(unitDirs.empty()) << "systemd-analyze names no system unit directory";
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> edit;  // of the packaged unit's text
    bool passes;
  } cases[] = {
      {"the packaged unit", [](const std::string& unit) { return unit; }, true},
      {"a program that is not there",
       [](const std::string& unit) {
         std::string edited = unit;
         edited.replace(edited.find("/usr/bin/Tavrin"), 15, "/usr/bin/Nobody");
         return edited;
       },
       false},
      {"a setting systemd does not know",
       [](const std::string& unit) { return unit + "\n[Service]\nProtectEverything=yes\n"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = unpacked();
    const std::string unitPath = root->path() + "/" + kUnit;
    kvtest::writeFile(unitPath, c.edit(kvtest::readFile(unitPath)));
    for (const auto& dir : unitDirs) {
      ToolRun copy = runTool("/bin/cp", {"-Rn", dir + "/.", root->path() + "/usr/lib/systemd/system"});
      ASSERT_EQ(copy.status, 0) << "copying " << dir << ": " << copy.err;
    }
    const std::vector<std::string> args = {"verify", "--root=" + root->path(), unitPath};
    // The unit's documentation is a manual page: man looks for it in the root.
    ToolRun run = runTool(KV_SYSTEMD_ANALYZE, args, {{"MANPATH", root->path() + "/usr/share/man"}});
    // A setting it does not understand is only a warning, so the unit passes
    // when nothing at all is said about it.
    EXPECT_EQ(run.status == 0 && run.err.empty() && run.out.empty(), c.passes)
        << describe("systemd-analyze", args, run);
  }
}

// ---------------------------------------------------------------------------
// The maintainer scripts and the server in the layout they make

class PackageScripts : public Package {
 protected:
  void SetUp() override {
    Package::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the maintainer scripts give files to the package's user: run as root";
    root_ = unpacked();
    dpkgDeb({"-e", deb_, scripts_.path()});
  }

  std::string at(const std::string& relative) const { return root_->path() + "/" + relative; }

  // The package's user and group, as postinst made them in the root.
  Owner serviceUser() const {
    auto user = entryOf(at("etc/passwd"), "tavrin");
    auto group = entryOf(at("etc/group"), "tavrin");
    if (user.size() != 7 || group.size() != 3) {
      ADD_FAILURE() << "no user tavrin in the root";
      return {0, 0};
    }
    return {static_cast<uid_t>(std::stoul(user[2])), static_cast<gid_t>(std::stoul(group[2]))};
  }

  // Runs a maintainer script with its arguments against the scratch root.
  ToolRun script(const std::vector<std::string>& command) const {
    std::vector<std::string> args(command.begin() + 1, command.end());
    std::map<std::string, std::string> env = {{"TAVRIN_ROOT", root_->path()}};
    if (!standIns_.empty()) env["PATH"] = standIns_ + ":" + std::getenv("PATH");
    return runTool(scripts_.path() + "/" + command[0], args, env);
  }

  // Does `before`, the administrator's part, then runs the script of
  // `command`; nothing, and a failure of the test, when the script fails.
  std::optional<ToolRun> afterDoing(const std::function<void()>& before, const std::vector<std::string>& command) const {
    before();
    ToolRun run = script(command);
    if (run.status == 0) return run;
    ADD_FAILURE() << describe(command[0], {command.begin() + 1, command.end()}, run);
    return std::nullopt;
  }

  // Makes the scripts see systemd running in the scratch root, and puts
  // stand-ins for the commands they tell it through first on their PATH.
  // Each stand-in appends its name and arguments to calls(); it fails where
  // the root holds a file named "fail-" + its first argument.
  void pretendSystemdRuns() {
    fs::create_directories(at("run/systemd/system"));
    standIns_ = at("stand-ins");
    fs::create_directories(standIns_);
    for (const char* name : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) {
      const std::string path = standIns_ + "/" + name;
      kvtest::writeFile(path, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >>\"$TAVRIN_ROOT/calls\"\n" +
                                  "[ ! -e \"$TAVRIN_ROOT/fail-$1\" ]\n");
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  // The calls the stand-ins took since the last look, one a line.
  std::string takeCalls() const {
    const std::string path = at("calls");
    std::string calls = kvtest::fileExists(path) ? kvtest::readFile(path) : "";
    fs::remove(path);
    return calls;
  }

  std::unique_ptr<kvtest::ScratchDir> root_;
  kvtest::ScratchDir scripts_;
  std::string standIns_;  // empty: systemd does not run
};

TEST_F(PackageScripts, FirstInstallMakesTheUserTheStateDirectoryAndTheLinkToTheConfiguration) {
  ToolRun run = script({"postinst", "configure", ""});
  ASSERT_EQ(run.status, 0) << describe("postinst", {"configure", ""}, run);

  auto user = entryOf(at("etc/passwd"), "tavrin");
  auto group = entryOf(at("etc/group"), "tavrin");
  ASSERT_EQ(user.size(), 7u) << "passwd entry of tavrin";
  ASSERT_EQ(group.size(), 3u) << "group entry of tavrin";
  EXPECT_EQ(user[3], group[2]) << "the user's group is its own";
  EXPECT_EQ(user[5], "/var/lib/tavrin");
  EXPECT_EQ(user[6], "/usr/sbin/nologin");
  EXPECT_LT(std::stoul(user[2]), 1000u) << "a system user";
  const Owner tavrin = serviceUser();

  // store/ is the user's: a compaction writes its new store there.
  struct Case {
    std::string path;
    unsigned mode;
    Owner owner;
  } cases[] = {
      {kState, 0755, {0, 0}},
      {kStore, 0750, tavrin},
      {kData, 0750, tavrin},
      {kConffile, 0644, {0, 0}},
  };
  for (const auto& c : cases) {
    auto owner = ownerOf(at(c.path));
    ASSERT_TRUE(owner) << c.path << " was not made";
    EXPECT_EQ(modeOf(at(c.path)), c.mode) << c.path;
    EXPECT_EQ(owner->uid, c.owner.uid) << c.path;
    EXPECT_EQ(owner->gid, c.owner.gid) << c.path;
  }
  // An absolute link, the conffile's path as the machine names it; here the
  // scratch root's.
  EXPECT_EQ(linkTarget(at(kConfig)), at(kConffile));
  EXPECT_EQ(kvtest::readFile(at(kConfig)), kvtest::readFile(std::string(KV_SOURCE_DIR) + "/packaging/Tavrin.conf"));
}

// A run of the package's life: each step is what the administrator (or dpkg
// itself, with the conffile) does, then a maintainer script as dpkg calls
// it, then what must hold.
TEST_F(PackageScripts, UpgradeRemovalAndPurgeKeepDataAndTheAdministratorsConfiguration) {
  const std::string edited = kEditedConfig;
  const std::string record = "k1:5:0:0\n";
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> command;
    std::optional<std::string> config;  // what the server reads; nothing: it cannot read a file
    bool linked;                         // the server's path is the package's link
    bool dataKept;                       // the data file is still there, unchanged
    bool stateDir;                       // var/lib/tavrin is still there
    const char* said;                    // a part of the script's standard error
  };
  auto nothing = [] {};
  auto editAndStore = [&] {
    kvtest::writeFile(at(kConfig), edited);  // through the link, into the conffile
    kvtest::writeFile(at(kData) + "/metadata.txt", record);
  };
  auto dropConffile = [&] { fs::remove(at(kConffile)); };
  auto dropData = [&] { fs::remove(at(kData) + "/metadata.txt"); };
  // What dpkg does with the conffile: it removes it on purge, before postrm,
  // and unpacks it on an install after a purge.
  auto dpkgPurges = [&] { fs::remove(at(kConffile)); };
  const std::string packaged = kvtest::readFile(at(kConffile));
  auto dpkgUnpacks = [&] { kvtest::writeFile(at(kConffile), packaged); };
  auto dropDataAndPurge = [&] { dropData(); dpkgPurges(); };
  const std::string old = "0.1.0";
  const std::vector<Step> steps = {
      {"first install", nothing, {"postinst", "configure", ""}, packaged, true, false, true, ""},
      {"upgrade: stop", editAndStore, {"prerm", "upgrade", "0.3.0"}, edited, true, true, true, ""},
      {"upgrade: configure", nothing, {"postinst", "configure", old}, edited, true, true, true, ""},
      {"remove: stop", nothing, {"prerm", "remove"}, edited, true, true, true, ""},
      {"remove", nothing, {"postrm", "remove"}, edited, true, true, true, ""},
      {"install again", nothing, {"postinst", "configure", old}, edited, true, true, true, ""},
      // dpkg does not bring back a conffile the administrator removed.
      {"upgrade after the configuration was removed", dropConffile, {"postinst", "configure", old}, std::nullopt,
       true, true, true, ""},
      {"purge with data", dpkgPurges, {"postrm", "purge"}, std::nullopt, false, true, true,
       "the data in /var/lib/tavrin/store/data is kept"},
      {"install after the purge", dpkgUnpacks, {"postinst", "configure", ""}, packaged, true, true, true, ""},
      {"purge without data", dropDataAndPurge, {"postrm", "purge"}, std::nullopt, false, false, false, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<ToolRun> run = afterDoing(step.before, step.command);
    ASSERT_TRUE(run);
    if (step.config) {
      ASSERT_TRUE(reachable(at(kConfig))) << "the configuration is gone";
      EXPECT_EQ(kvtest::readFile(at(kConfig)), *step.config);
    } else {
      EXPECT_FALSE(reachable(at(kConfig))) << "a configuration is there";
    }
    EXPECT_EQ(linkTarget(at(kConfig)) == at(kConffile), step.linked);
    const std::string dataFile = at(kData) + "/metadata.txt";
    EXPECT_EQ(kvtest::fileExists(dataFile) && kvtest::readFile(dataFile) == record, step.dataKept);
    EXPECT_EQ(fs::is_directory(at(kState)), step.stateDir);
    EXPECT_NE(run->err.find(step.said), std::string::npos) << run->err;
    EXPECT_EQ(entryOf(at("etc/passwd"), "tavrin").size(), 7u) << "one user entry, kept";
  }
}

// An install made before the configuration was a conffile and before store/
// was the user's, as its postinst left it: the configuration a file in the
// server's place, store/ root's, the data the user's.
TEST_F(PackageScripts, UpgradeFromTheOldLayoutTakesOverItsDataAndMovesItsConfigurationToEtc) {
  const std::string edited = kEditedConfig;
  // The old layout installed the sample; this package's conffile is another.
  const std::string sample = kvtest::readFile(at(kSample));
  const std::string packaged = kvtest::readFile(at(kConffile));
  ASSERT_NE(sample, packaged);
  const std::string elsewhere = "srv/tavrin.conf";
  enum class Old { File, Link, None };
  struct Case {
    const char* what;
    Old old;                    // what was in the server's place
    std::string text;           // the old file's text, or the text behind the link
    std::string conffile;       // the conffile's text afterwards
    bool linked;                // the server's path is the package's link afterwards
    bool dist;                  // the package's version is kept beside as .dpkg-dist
    const char* said;
  } cases[] = {
      {"an edited configuration", Old::File, edited, edited, true, true,
       "the configuration moved from /var/lib/tavrin/Tavrin.conf to /etc/tavrin/Tavrin.conf"},
      {"the sample as it came", Old::File, sample, packaged, true, false, ""},
      {"the package's configuration", Old::File, packaged, packaged, true, false, ""},
      {"a link of the administrator's", Old::Link, edited, packaged, false, false,
       "/var/lib/tavrin/Tavrin.conf is not a link to /etc/tavrin/Tavrin.conf"},
      {"no configuration", Old::None, "", packaged, true, false, ""},
  };
  const std::string record = "k1:5:0:0\n";
  const std::string shard = "k1hello";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_ = unpacked();
    writeOldInstallsUser(root_->path());
    fs::create_directories(at(kData));
    fs::permissions(at(kStore), fs::perms(0755));
    fs::permissions(at(kData), fs::perms(0750));
    kvtest::writeFile(at(kData) + "/metadata.txt", record);
    kvtest::writeFile(at(kData) + "/3.txt", shard);
    for (const char* path : {kData, "var/lib/tavrin/store/data/metadata.txt", "var/lib/tavrin/store/data/3.txt"})
      ASSERT_EQ(::chown(at(path).c_str(), kOldUser, kOldUser), 0) << path;
    if (c.old == Old::File) {
      kvtest::writeFile(at(kConfig), c.text);
      ASSERT_EQ(::chown(at(kConfig).c_str(), 0, kOldUser), 0);
      fs::permissions(at(kConfig), fs::perms(0640));
    } else if (c.old == Old::Link) {
      kvtest::writeFile(root_->make(elsewhere), c.text);
      fs::create_symlink(at(elsewhere), at(kConfig));
    }

    for (int run = 0; run < 2; ++run) {  // the upgrade, then the next one
      SCOPED_TRACE(run == 0 ? "upgrade from 0.1.0" : "the next upgrade");
      ToolRun configured = script({"postinst", "configure", run == 0 ? "0.1.0" : KV_PACKAGE_VERSION});
      ASSERT_EQ(configured.status, 0) << describe("postinst", {"configure"}, configured);
      EXPECT_EQ(kvtest::readFile(at(kConffile)), c.conffile);
      EXPECT_EQ(linkTarget(at(kConfig)) == at(kConffile), c.linked) << linkTarget(at(kConfig));
      EXPECT_EQ(kvtest::readFile(at(kConfig)), c.linked ? c.conffile : c.text) << "what the server reads";
      EXPECT_EQ(isThere(at(kConffile) + ".dpkg-dist"), c.dist);
      if (c.dist) {
        EXPECT_EQ(kvtest::readFile(at(kConffile) + ".dpkg-dist"), packaged);
        EXPECT_EQ(modeOf(at(kConffile)), 0640u) << "the administrator's file keeps its mode";
      }
      if (run == 0) {
        EXPECT_NE(configured.err.find(c.said), std::string::npos) << configured.err;
      }

      // The data is taken over as it was; store/ is handed to the user.
      EXPECT_EQ(kvtest::readFile(at(kData) + "/metadata.txt"), record);
      EXPECT_EQ(kvtest::readFile(at(kData) + "/3.txt"), shard);
      for (const char* path : {kStore, kData}) {
        auto owner = ownerOf(at(path));
        ASSERT_TRUE(owner) << path;
        EXPECT_EQ(owner->uid, kOldUser) << path;
        EXPECT_EQ(owner->gid, kOldUser) << path;
        EXPECT_EQ(modeOf(at(path)), 0750u) << path;
      }
    }
  }
}

// Purge removes what the package made and nothing else, and succeeds
// whatever the administrator put in the state directory.
TEST_F(PackageScripts, PurgeNeverFailsOnWhatTheAdministratorPutThereAndNeverRemovesData) {
  const std::string elsewhere = "srv/tavrin";  // a directory outside the package's
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after the install, before the purge
    std::vector<std::string> kept;  // paths, from the root, still there after the purge
    std::vector<std::string> gone;  // paths no longer there
    const char* said;
  };
  auto storeAt = [&](const std::string& dir) {
    kvtest::writeFile(root_->make(dir + "/metadata.txt"), "k1:5:0:0\n");
    kvtest::writeFile(root_->make(dir + "/3.txt"), "k1hello");
  };
  auto dataMovedElsewhere = [&] {
    fs::remove(at(kData));
    storeAt(elsewhere);
    fs::create_symlink(at(elsewhere), at(kData));
  };
  const std::vector<Case> cases = {
      {"nothing but the package's", [] {}, {}, {kState}, ""},
      {"data", [&] { storeAt(kData); }, {std::string(kData) + "/metadata.txt", std::string(kData) + "/3.txt"},
       {kConfig}, "the data in /var/lib/tavrin/store/data is kept"},
      {"the data directory a link to a directory with data", dataMovedElsewhere,
       {kData, elsewhere + "/metadata.txt", elsewhere + "/3.txt"}, {kConfig},
       "the data in /var/lib/tavrin/store/data (a link to "},
      {"the data directory a dangling link", [&] { fs::remove(at(kData)); fs::create_symlink(at(elsewhere), at(kData)); },
       {kData}, {kConfig}, "is kept"},
      {"store/ a link to a directory elsewhere",
       [&] {
         fs::remove_all(at(kStore));
         storeAt(elsewhere + "/data");
         fs::create_symlink(at(elsewhere), at(kStore));
       },
       {kStore, elsewhere + "/data/metadata.txt"}, {kConfig}, "the data in /var/lib/tavrin/store/data is kept"},
      {"a compaction's leftover beside the data",
       [&] { storeAt("var/lib/tavrin/store/.data.compacting"); },
       {"var/lib/tavrin/store/.data.compacting/metadata.txt"}, {kData, kConfig},
       "/var/lib/tavrin/store is kept: it holds what the package did not put there"},
      {"a file of the administrator's in the state directory",
       [&] { kvtest::writeFile(at(kState) + "/backup.jsonl", "{}\n"); }, {std::string(kState) + "/backup.jsonl"},
       {kStore, kConfig}, "/var/lib/tavrin is kept"},
      {"a directory in the configuration's place",
       [&] { fs::remove(at(kConfig)); fs::create_directories(at(kConfig)); }, {kConfig}, {kStore},
       "/var/lib/tavrin/Tavrin.conf is not a file; left as it is"},
      {"a file in the configuration's place",
       [&] { fs::remove(at(kConfig)); kvtest::writeFile(at(kConfig), "CACHE_SIZE 5\n"); }, {}, {kConfig, kState}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_ = unpacked();
    ToolRun installed = script({"postinst", "configure", ""});
    ASSERT_EQ(installed.status, 0) << describe("postinst", {"configure", ""}, installed);
    c.arrange();
    fs::remove(at(kConffile));  // as dpkg does before postrm purge
    std::optional<ToolRun> run = afterDoing([] {}, {"postrm", "purge"});
    ASSERT_TRUE(run);
    for (const auto& path : c.kept) EXPECT_TRUE(isThere(at(path))) << path << " went";
    for (const auto& path : c.gone) EXPECT_FALSE(isThere(at(path))) << path << " stayed";
    EXPECT_NE(run->err.find(c.said), std::string::npos) << run->err;
  }
}

TEST_F(PackageScripts, TellSystemdWhatBecomesOfTheService) {
  pretendSystemdRuns();
  const std::string enable =
      "deb-systemd-helper unmask tavrin.service\n"
      "deb-systemd-helper --quiet was-enabled tavrin.service\n"
      "deb-systemd-helper enable tavrin.service\n"
      "systemctl --system daemon-reload\n";
  auto failing = [&](const char* action) { return [this, action] { kvtest::writeFile(at("fail-") + action, ""); }; };
  auto nothing = [] {};
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> command;
    std::string calls;  // what the stand-ins were asked, in order
    const char* said;   // a part of the script's standard error
  } steps[] = {
      {"first install: enabled and started", nothing, {"postinst", "configure", ""},
       enable + "deb-systemd-invoke start tavrin.service\n", ""},
      {"upgrade: still running while unpacked", nothing, {"prerm", "upgrade", "0.2.0"}, "", ""},
      {"upgrade: restarted on the new programs", nothing, {"postinst", "configure", "0.1.0"},
       enable + "deb-systemd-invoke restart tavrin.service\n", ""},
      {"an upgrade whose restart fails still configures", failing("restart"), {"postinst", "configure", "0.1.0"},
       enable + "deb-systemd-invoke restart tavrin.service\n", "tavrin.service did not restart"},
      {"remove: stopped", nothing, {"prerm", "remove"}, "deb-systemd-invoke stop tavrin.service\n", ""},
      {"remove: masked until purged", nothing, {"postrm", "remove"},
       "systemctl --system daemon-reload\ndeb-systemd-helper mask tavrin.service\n", ""},
      {"purge: forgotten", nothing, {"postrm", "purge"},
       "systemctl --system daemon-reload\ndeb-systemd-helper purge tavrin.service\n"
       "deb-systemd-helper unmask tavrin.service\n",
       ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<ToolRun> run = afterDoing(step.before, step.command);
    ASSERT_TRUE(run);
    EXPECT_EQ(takeCalls(), step.calls);
    EXPECT_NE(run->err.find(step.said), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("systemd does not run"), std::string::npos) << run->err;
  }
}

// Without systemd the scripts start, restart and stop nothing; an operator
// who upgrades there must hear that a server started by hand still runs the
// old programs, and one who removes the package that it was not stopped.
TEST_F(PackageScripts, SayWhenSystemdDoesNotRunThatTheServerWasNotStartedRestartedOrStopped) {
  struct Step {
    std::vector<std::string> command;
    const char* said;  // a part of the script's standard error
  } steps[] = {
      {{"postinst", "configure", ""},
       "tavrin: systemd does not run here, so the server was not started; start Tavrin as the user tavrin in "
       "/var/lib/tavrin/store/data"},
      {{"prerm", "upgrade", "0.3.0"}, ""},
      {{"postinst", "configure", "0.1.0"},
       "tavrin: systemd does not run here, so the server was not restarted; a server started by hand runs the old "
       "programs until you restart it"},
      {{"postinst", "abort-upgrade", "0.3.0"}, "so the server was not restarted"},
      {{"prerm", "remove"}, "tavrin: systemd does not run here, so no server was stopped"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command[0] + " " + step.command[1]);
    std::optional<ToolRun> run = afterDoing([] {}, step.command);
    ASSERT_TRUE(run);
    EXPECT_NE(run->err.find(step.said), std::string::npos) << "wanted: " << step.said << "\nstderr: " << run->err;
    EXPECT_FALSE(kvtest::fileExists(at("calls"))) << "systemd was told something";
  }
}

// dpkg itself, for a root of its own (its database inside) and running the
// scripts there without a chroot, which then act on DPKG_ROOT: it installs
// over an install of the old layout, upgrades and purges without a question
// on standard input, and the conffile is what the administrator had.
TEST_F(PackageScripts, DpkgTakesOverAnOldInstallWithoutAskingAndPurgesOnlyItsOwn) {
  if (!haveTool(KV_DPKG)) GTEST_SKIP() << "dpkg is not installed";
  kvtest::ScratchDir root;
  auto in = [&](const std::string& relative) { return root.make(relative); };
  writeOldInstallsUser(root.path());
  kvtest::writeFile(in("var/lib/dpkg/status"), "");
  for (const char* dir : {"var/lib/dpkg/updates", "var/lib/dpkg/info"}) fs::create_directories(root.path() + "/" + dir);
  const std::string edited = kEditedConfig;
  kvtest::writeFile(in(kConfig), edited);
  kvtest::writeFile(in(std::string(kData) + "/metadata.txt"), "k1:5:0:0\n");
  // Dependencies are the machine's, not the scratch database's; the scripts
  // are told the root twice, so that they never act on the machine's.
  auto dpkg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root=" + root.path(), "--force-script-chrootless", "--force-depends", "--log=/dev/null"});
    ToolRun run = runTool(KV_DPKG, args, {{"TAVRIN_ROOT", root.path()}});
    EXPECT_EQ(run.status, 0) << describe("dpkg", args, run);
    EXPECT_EQ(run.out.find("Configuration file"), std::string::npos) << "dpkg asked:\n" << run.out;
  };
  const std::string link = root.path() + "/" + kConfig;
  const std::string conffile = root.path() + "/" + kConffile;
  for (const char* what : {"over the old layout", "again, as an upgrade"}) {
    SCOPED_TRACE(what);
    dpkg({"--install", deb_});
    EXPECT_EQ(linkTarget(link), conffile);
    EXPECT_EQ(kvtest::readFile(conffile), edited);
  }
  dpkg({"--purge", "tavrin"});
  EXPECT_FALSE(isThere(link));
  EXPECT_FALSE(isThere(root.path() + "/etc/tavrin")) << "the conffile and the package's version beside it stay";
  EXPECT_EQ(kvtest::readFile(in(std::string(kData) + "/metadata.txt")), "k1:5:0:0\n");
}

// Runs the child as `owner`, with no supplementary groups, as the unit and
// `sudo -u tavrin` do.
kvtest::ChildSetup runAs(Owner owner) {
  return [owner] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) ::_exit(126);
  };
}

// The packaged store tool and server, run as the package's user in the
// layout the scripts make: a load and a compaction write their new store
// beside the data directory, and the server then serves what they left and
// can still write.
// The IPv4 addresses that listen on `port`, from /proc/net/tcp.
std::vector<std::string> listeningAddresses(int port) {
  std::istringstream table(kvtest::readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<std::string> addresses;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    const unsigned long address = std::stoul(local.substr(0, colon), nullptr, 16);  // in the host's byte order
    addresses.push_back(std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
                        std::to_string((address >> 16) & 0xff) + "." + std::to_string(address >> 24));
  }
  return addresses;
}

TEST_F(PackageScripts, PackagedProgramsLoadCompactAndServeAsTheServiceUser) {
  if (!KV_STORE_TOOL) GTEST_SKIP() << "the package holds no store tool";
  ToolRun run = script({"postinst", "configure", ""});
  ASSERT_EQ(run.status, 0) << describe("postinst", {"configure", ""}, run);
  const Owner tavrin = serviceUser();
  ASSERT_NE(tavrin.uid, 0u);
  // The scratch root is made for root alone; the user must reach into it.
  fs::permissions(root_->path(), fs::perms(0755));
  const int port = kvtest::freePort();
  int metricsPort = kvtest::freePort();
  while (metricsPort == port) metricsPort = kvtest::freePort();
  // The first configuration with the ports this test may use.
  std::string config = kvtest::readFile(at(kConfig));
  config.replace(config.find("LISTENING_PORT 8081"), 19, "LISTENING_PORT " + std::to_string(port));
  config.replace(config.find("METRICS_PORT 9464"), 17, "METRICS_PORT " + std::to_string(metricsPort));
  kvtest::writeFile(at(kConfig), config);

  const std::string tool = at("usr/bin/tavrin-store");
  auto storeTool = [&](const std::vector<std::string>& args, const std::string& input) {
    const std::string inputPath = at("input.jsonl");
    kvtest::writeFile(inputPath, input);
    fs::permissions(inputPath, fs::perms(0644));
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" <\"" + inputPath + "\"", tool};
    shell.insert(shell.end(), args.begin(), args.end());
    ToolRun done = runTool("/bin/sh", shell, {}, runAs(tavrin));
    EXPECT_EQ(done.status, 0) << describe("tavrin-store", args, done);
  };
  // The second load overwrites a key, so that compaction has bytes to reclaim.
  storeTool({"load", at(kData)}, "{\"key\":\"packaged\",\"value\":\"first\"}\n{\"key\":\"other\",\"value\":\"kept\"}\n");
  storeTool({"load", at(kData)}, "{\"key\":\"packaged\",\"value\":\"installed\"}\n");
  storeTool({"compact", at(kData)}, "");
  EXPECT_FALSE(isThere(at(kStore) + "/.data.compacting")) << "compact left its staging directory";
  for (const auto& entry : fs::directory_iterator(at(kStore))) {
    auto owner = ownerOf(entry.path().string());
    ASSERT_TRUE(owner) << entry.path();
    EXPECT_EQ(owner->uid, tavrin.uid) << entry.path() << " is not the user's";
  }
  for (const auto& entry : fs::directory_iterator(at(kData))) {
    auto owner = ownerOf(entry.path().string());
    ASSERT_TRUE(owner) << entry.path();
    EXPECT_EQ(owner->uid, tavrin.uid) << entry.path() << " is not the user's";
  }

  kvtest::Process server(at("usr/bin/Tavrin"), {}, at(kData), runAs(tavrin));
  ASSERT_TRUE(kvtest::waitUntilListening(server, port, kStartLimit)) << server.out() << server.err();
  auto stub = kvtest::makeStub(port);
  struct Case {
    kvtest::Method method;
    const char* key;
    const char* value;
    const char* reply;
  } cases[] = {
      {kvtest::Method::Get, "packaged", "", "installed"},
      {kvtest::Method::Get, "other", "", "kept"},
      {kvtest::Method::Get, "absent", "", "key not found"},
      {kvtest::Method::Put, "served", "written", "written"},
      {kvtest::Method::Get, "served", "", "written"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    context.set_wait_for_ready(true);
    zelvor::Response response;
    grpc::Status status = kvtest::invoke(*stub, c.method, &context,
                                         kvtest::makeRequest(c.key, c.value, kvtest::typeOf(c.method)), &response);
    EXPECT_EQ(kvtest::replyOrStatus(status, response), c.reply) << kvtest::nameOf(c.method) << " " << c.key;
  }
  // The metrics are on, and listened for on the loopback address alone.
  EXPECT_EQ(listeningAddresses(metricsPort), std::vector<std::string>{"127.0.0.1"});
  EXPECT_NE(server.out().find("Serving metrics on http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"),
            std::string::npos)
      << server.out();
  auto scrape = kvtest::httpGet(metricsPort, "/metrics", 10s);
  ASSERT_TRUE(scrape && scrape->status == 200) << "no scrape from 127.0.0.1:" << metricsPort;
  EXPECT_NE(scrape->body.find("tavrin_calls_total{method=\"PutValues\",reply=\"stored\"} 1\n"), std::string::npos)
      << scrape->body;
  server.kill(SIGTERM);
  server.wait(kStartLimit);
}

}  // namespace
