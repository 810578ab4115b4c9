// The Debian package built from this build tree (by the package_build
// fixture): its control fields and contents, its unit under systemd-analyze,
// its maintainer scripts run against scratch roots through TAVRIN_ROOT (so
// the machine's users, directories and services are left alone), and the
// packaged Tavrin started in the layout those scripts make.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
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
#include <sstream>
#include <string>
#include <vector>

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
constexpr const char* kData = "var/lib/tavrin/store/data";
constexpr const char* kConfig = "var/lib/tavrin/Tavrin.conf";
constexpr const char* kSample = "usr/share/tavrin/Tavrin.conf";

bool haveTool(const char* path) { return path[0] == '/' && ::access(path, X_OK) == 0; }

// How one run of a tool ended.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `binary` with `args` in a scratch directory of its own, with the
// variables of `env` set for it, and waits for its exit.
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  kvtest::ScratchDir logs;
  std::map<std::string, std::optional<std::string>> previous;
  for (const auto& [name, value] : env) {
    const char* was = std::getenv(name.c_str());
    previous[name] = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  kvtest::Process process(binary, args, logs.path());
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

TEST_F(Package, HoldsTheProgramsTheUnitTheSamplesAndTheReadme) {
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
      {"./usr/share/doc/tavrin/README.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/performance.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/design.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/docs/side-by-side.png", "-rw-r--r--"},
  };
  if (KV_STORE_TOOL) cases.push_back({"./usr/bin/tavrin-store", "-rwxr-xr-x"});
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

TEST_F(Package, ShipsTheSamplesOfTheSourceTree) {
  auto root = unpacked();
  for (const char* name : {"Tavrin.conf", "Mobrel.conf"}) {
    EXPECT_EQ(kvtest::readFile(root->path() + "/usr/share/tavrin/" + name),
              kvtest::readFile(std::string(KV_SOURCE_DIR) + "/samples/" + name))
        << name;
  }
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
  // %S/tavrin/Tavrin.conf, where the package puts the configuration.
  const std::pair<const char*, const char*> expected[] = {
      {"ExecStart", "/usr/bin/Tavrin"},
      {"WorkingDirectory", "%S/tavrin/store/data"},
      {"StateDirectory", "tavrin/store/data"},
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
    ToolRun run = runTool(KV_SYSTEMD_ANALYZE, args);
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

TEST_F(PackageScripts, FirstInstallMakesTheUserTheStateDirectoryAndTheConfiguration) {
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
  const uid_t uid = static_cast<uid_t>(std::stoul(user[2]));
  const gid_t gid = static_cast<gid_t>(std::stoul(group[2]));

  struct Case {
    std::string path;
    unsigned mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {kState, 0755, 0, 0},
      {"var/lib/tavrin/store", 0755, 0, 0},
      {kData, 0750, uid, gid},
      {kConfig, 0640, 0, gid},
  };
  for (const auto& c : cases) {
    auto owner = ownerOf(at(c.path));
    ASSERT_TRUE(owner) << c.path << " was not made";
    EXPECT_EQ(modeOf(at(c.path)), c.mode) << c.path;
    EXPECT_EQ(owner->uid, c.uid) << c.path;
    EXPECT_EQ(owner->gid, c.gid) << c.path;
  }
  EXPECT_EQ(kvtest::readFile(at(kConfig)), kvtest::readFile(at(kSample)));
}

// A run of the package's life: each step is what the administrator does,
// then a maintainer script as dpkg calls it, then what must hold.
TEST_F(PackageScripts, UpgradeRemovalAndPurgeKeepDataAndTheAdministratorsConfiguration) {
  const std::string edited = "LISTENING_PORT 8081\nCACHE_SIZE 1000\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 2\n";
  const std::string record = "k1:5:0:0\n";
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> command;
    std::optional<std::string> config;  // the configuration's text; nothing: no file
    bool dataKept;                       // the data file is still there, unchanged
    bool stateDir;                       // var/lib/tavrin is still there
    const char* said;                    // a part of the script's standard error
  };
  auto nothing = [] {};
  auto editAndStore = [&] {
    kvtest::writeFile(at(kConfig), edited);
    kvtest::writeFile(at(kData) + "/metadata.txt", record);
  };
  auto dropConfig = [&] { fs::remove(at(kConfig)); };
  auto dropData = [&] { fs::remove(at(kData) + "/metadata.txt"); };
  const std::string old = "0.0.1";
  std::vector<Step> steps = {
      {"first install", nothing, {"postinst", "configure", ""}, std::nullopt, false, true, ""},
      {"upgrade: stop", editAndStore, {"prerm", "upgrade", "0.2.0"}, edited, true, true, ""},
      {"upgrade: configure", nothing, {"postinst", "configure", old}, edited, true, true, ""},
      {"remove: stop", nothing, {"prerm", "remove"}, edited, true, true, ""},
      {"remove", nothing, {"postrm", "remove"}, edited, true, true, ""},
      {"install again", nothing, {"postinst", "configure", old}, edited, true, true, ""},
      {"upgrade after the configuration was removed", dropConfig, {"postinst", "configure", old}, std::nullopt,
       true, true, ""},
      {"purge with data", nothing, {"postrm", "purge"}, std::nullopt, true, true,
       "the data in /var/lib/tavrin/store/data is kept"},
      {"install after the purge", nothing, {"postinst", "configure", ""}, std::nullopt, true, true, ""},
      {"purge without data", dropData, {"postrm", "purge"}, std::nullopt, false, false, ""},
  };
  // The first install writes the sample as the configuration.
  steps[0].config = steps[8].config = kvtest::readFile(at(kSample));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<ToolRun> run = afterDoing(step.before, step.command);
    ASSERT_TRUE(run);
    if (step.config) {
      ASSERT_TRUE(kvtest::fileExists(at(kConfig))) << "the configuration is gone";
      EXPECT_EQ(kvtest::readFile(at(kConfig)), *step.config);
    } else {
      EXPECT_FALSE(kvtest::fileExists(at(kConfig))) << "a configuration is there";
    }
    const std::string dataFile = at(kData) + "/metadata.txt";
    EXPECT_EQ(kvtest::fileExists(dataFile) && kvtest::readFile(dataFile) == record, step.dataKept);
    EXPECT_EQ(fs::is_directory(at(kState)), step.stateDir);
    EXPECT_NE(run->err.find(step.said), std::string::npos) << run->err;
    EXPECT_EQ(entryOf(at("etc/passwd"), "tavrin").size(), 7u) << "one user entry, kept";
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
  }
}

TEST_F(PackageScripts, PackagedTavrinServesInTheLayoutTheScriptsMake) {
  ToolRun run = script({"postinst", "configure", ""});
  ASSERT_EQ(run.status, 0) << describe("postinst", {"configure", ""}, run);
  const int port = kvtest::freePort();
  // The first configuration with the port this test may use.
  std::string config = kvtest::readFile(at(kConfig));
  config.replace(config.find("LISTENING_PORT 8081"), 19, "LISTENING_PORT " + std::to_string(port));
  kvtest::writeFile(at(kConfig), config);

  kvtest::Process server(at("usr/bin/Tavrin"), {}, at(kData));
  ASSERT_TRUE(kvtest::waitUntilListening(server, port, kStartLimit)) << server.out() << server.err();
  auto stub = kvtest::makeStub(port);
  struct Case {
    kvtest::Method method;
    const char* key;
    const char* value;
    const char* reply;
  } cases[] = {
      {kvtest::Method::Get, "packaged", "", "key not found"},
      {kvtest::Method::Put, "packaged", "installed", "installed"},
      {kvtest::Method::Get, "packaged", "", "installed"},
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
  EXPECT_TRUE(kvtest::fileExists(at(kData) + "/metadata.txt")) << "the data went elsewhere";
}

}  // namespace
