/*
 * Puts together the server's --help text from two fixed parts with the list of settings between
 * them. The list comes from settingsHelp, so the keys are not repeated by hand here, while the
 * file names, options and exit statuses around it are plain text. The whole is built at the first
 * call of tavrinHelp and kept for the rest of the run.
 */
#include <string>

#include "ServerSettings.h"
#include "programs/ProgramHelp.h"

namespace {

// The help is laid out for a terminal of the default width.
constexpr size_t kHelpWidth = 80;

// Ends in a line feed after "takes its default:", so the first setting starts on a line of its
// own. The raw string runs to the first closing parenthesis directly followed by a double quote,
// so the text itself must not hold that pair.
constexpr const char* kBeforeSettings = R"(Usage: Tavrin [--help | --version | --check-config]

Tavrin is the key-value server: it serves the Zelvor service (gRPC over
HTTP/2, plaintext or TLS) on localhost, and on a Unix-domain socket when
its configuration names one, with a bounded cache in front of
append-only files that every change is written through to. Start it in its
data directory; it names its files relative to that directory:

  ../../Tavrin.conf   its configuration, read once at start, one "KEY value"
                      a line; a key it does not read is ignored, and a key
                      the file does not give takes its default:
)";

// Nothing ties this text to the code it describes: a changed option, start condition or exit
// status must be changed here too, and --check-config is also spelled in kCheckConfigOption. As an
// example of the shard rule, the key "ab" has the byte sum 97 + 98 = 195, and 195 modulo 30 is 15,
// so its value goes to 15.txt.
constexpr const char* kAfterSettings = R"(  metadata.txt        the store's index, one line per change
  <n>.txt             the value shard files, n the key's byte sum modulo 30

It holds a lock on the data directory while it runs, logs to standard
output (errors and keys not found in red), starting with its version and
every setting it runs with, compacts its store at once on SIGUSR1, and
serves until it is ended by another signal. Of the environment it reads
only PWD: when that names the directory it is started in, ".." is taken by
that name, so that a data directory that is a symbolic link reads the
configuration two levels above the link. Arguments other than these
options are ignored.

Options:
  -h, --help        print this help and exit
      --version     print the version and exit
      --check-config
                    read the configuration as a start would, print every
                    setting it would run with (its value, and whether it
                    comes from the file or is the default) and exit; it
                    listens on no port and reads no store

Exit status:
  0  the help, the version or a usable configuration was printed; or
     THREAD_POOL_SIZE is 0 or less, so that it started no worker and ended
     at once
  1  the configuration is refused (a red line in the log, or on standard
     error for --check-config, says why): the file cannot be read,
     CACHE_SIZE is below 1, COMPLETION_QUEUE below 1 with workers, SYNC
     not no, everysec or always, COMPACT_PERCENT not from 0 to 100,
     COMPACT_MIN_MB below 0, LOG_OPERATIONS neither 0 nor 1, SLOW_CALL_MS
     below 0, an access setting cannot work (the line names the key and
     the file: a file missing, unreadable or not PEM, a key that does not
     match its certificate or that group or others may read, a client CA
     without TLS, a socket's directory missing, a SOCKET_MODE not octal);
     or it refused to start, with a red line in the log saying why:
     another process holds the data directory, metadata.txt cannot be
     read, the port, the socket (another file or a live server's socket
     stands there) or the metrics port cannot be listened on, the data
     directory cannot be synced, or a thread could not be started; or the
     help, the version or the settings could not be written
)";

}  // namespace

const ProgramHelp& tavrinHelp() {
  // ProgramHelp holds only string_views, so the joined text needs an owner that outlives every
  // caller's use of it; as a local std::string without static it would leave usage dangling on
  // return. It stands before help because help views it. kHelpWidth is passed to the settings list
  // alone: the two fixed parts have their line breaks written in and would not follow another
  // width.
  static const std::string usage = kBeforeSettings + settingsHelp(kHelpWidth) + kAfterSettings;
  static const ProgramHelp help{"Tavrin", usage};
  return help;
}
