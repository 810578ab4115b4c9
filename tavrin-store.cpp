// tavrin-store: the tool of a Tavrin data directory (the directory the
// server runs in, holding metadata.txt and the shard files). It reads and
// writes through the store's own code, so its files are byte for byte what
// the server writes. check, dump and compact --dry-run only read, one
// version of the store, and are safe while a server serves it; compact and
// load write, and refuse while a server holds the directory.
//
// Exit status: 0 success, 1 problems found or the work refused or failed,
// 2 a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "KVStorage.h"
#include "programs/HelpAndVersion.h"
#include "programs/HelpWidth.h"
#include "storetool/StoreCheck.h"
#include "storetool/StoreCompact.h"
#include "storetool/StoreTransfer.h"
#include "storetool/WrappingFormatter.h"

namespace {

constexpr int kUsageError = 2;

int runCheck(const std::string& dir, bool json) {
  // One version of the store, though a server may compact it meanwhile.
  storetool::StoreSnapshot snapshot;
  std::string why;
  if (!snapshot.open(dir, why)) {
    std::cerr << "check: " << why << "\n";
    return 1;
  }
  storetool::StoreIndex index;
  const storetool::CheckReport report = storetool::checkStore(index, nullptr, &snapshot);
  if (json) {
    std::cout << storetool::reportToJson(report).dump(2) << "\n";
  } else if (!report.isStore()) {
    std::cout << storetool::notAStore(report, dir) << "\nnot a store\n";
  } else {
    storetool::printReport(report, std::cout);
  }
  return !report.isStore() || report.damage() ? 1 : 0;
}

// The first argument that is no option, when it names no subcommand: CLI11
// would only say that a subcommand is required.
std::optional<std::string> unknownSubcommand(int argc, char** argv, const CLI::App& app) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!argument.empty() && argument[0] == '-') continue;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == argument) return std::nullopt;
    }
    return argument;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  CLI::App app{"Checks, compacts, dumps and loads a Tavrin data directory (the directory the server runs in). "
               "check, dump and compact --dry-run only read and are safe while a server serves the directory; "
               "compact and load write, and refuse while a server holds it.\n"
               "Exit status: 0 success, 1 problems found or refused, 2 usage error.",
               "tavrin-store"};
  app.require_subcommand(1);
  app.formatter(std::make_shared<storetool::WrappingFormatter>(helpWidthHere()));
  app.set_version_flag("--version", "tavrin-store " + std::string(projectVersion()), "print the version and exit");
  std::string dir;
  bool json = false;
  storetool::CompactOptions compact;

  CLI::App* check = app.add_subcommand("check", "Report what the store holds and every record that cannot be "
                                                "served; read-only, safe while a server runs. Exit 1 on damage.");
  check->add_option("DIR", dir, "data directory")->required();
  check->add_flag("--json", json, "print the report as JSON");

  CLI::App* compactCommand = app.add_subcommand(
      "compact", "Rewrite the store to one record and one metadata line per live key, then swap it in "
                 "atomically. Refuses while a server holds the directory (stop it first, or let the server "
                 "compact: SIGUSR1), when it holds other files or is no store, or when check finds damage.");
  compactCommand->add_option("DIR", dir, "data directory")->required();
  compactCommand->add_flag("--dry-run", compact.dryRun,
                           "only say what would be reclaimed; writes nothing, safe while a server runs");
  compactCommand->add_flag("--drop-damaged", compact.dropDamaged,
                           "drop the records that cannot be served (listed) instead of refusing");

  CLI::App* dump = app.add_subcommand("dump", "Write every live key and value, as a server serves them, as JSON "
                                              "Lines sorted by key to standard output; read-only, safe while a server runs. Exit 1 when a "
                                              "record cannot be reproduced exactly (each is named and left out).");
  dump->add_option("DIR", dir, "data directory")->required();
  bool skipDamaged = false;
  dump->add_flag("--skip-damaged", skipDamaged,
                 "leave out the records that cannot be reproduced exactly (each is named) and exit 0");

  CLI::App* load = app.add_subcommand(
      "load", "Store the JSON Lines of standard input (as dump writes them) the way a put does; all or nothing, "
              "staged beside the directory and swapped in whole. Refuses while a server holds the directory.");
  load->add_option("DIR", dir, "data directory, made when missing")->required();

  if (const std::optional<std::string> unknown = unknownSubcommand(argc, argv, app)) {
    std::cerr << "tavrin-store: unknown subcommand \"" << *unknown << "\": it takes check, compact, dump or load "
              << "(tavrin-store --help)\n";
    return kUsageError;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    // A help or a version that did not reach its reader is no success.
    std::cout.flush();
    if (status == 0 && !std::cout) {
      std::cerr << "tavrin-store: cannot write to standard output\n";
      return 1;
    }
    return status == 0 ? 0 : kUsageError;
  }
  if (check->parsed()) return runCheck(dir, json);
  if (compactCommand->parsed()) return storetool::compactStore(dir, compact, std::cout, std::cerr);
  if (dump->parsed()) return storetool::dumpStore(dir, skipDamaged, std::cout, std::cerr);
  return storetool::loadStore(dir, std::cin, std::cout, std::cerr);
}
