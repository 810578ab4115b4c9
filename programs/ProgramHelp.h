// The --help texts of the two programs: what each does, where it finds its
// files relative to the directory it is started in, and its exit statuses.
#pragma once

#include "programs/HelpAndVersion.h"

// Tavrin's, which lists every key of its configuration from the table of
// settings (ServerSettings.h).
const ProgramHelp& tavrinHelp();

// The option that has Tavrin check its configuration instead of serving.
inline constexpr std::string_view kCheckConfigOption = "--check-config";

// The raw string starts right after its opening parenthesis, so no blank line comes before
// "Usage:", and closes on a line of its own, which gives the final line feed that
// ProgramHelp::usage promises. Quotation marks inside need no escape, but a closing parenthesis
// directly followed by one would end the literal early. The string_views point into literals,
// which last as long as the program.
inline constexpr ProgramHelp kMobrelHelp{"Mobrel", R"(Usage: Mobrel [--help | --version]

Mobrel is the key-value client: it runs the commands of its command file
against the Tavrin server on localhost:8081, one call at a time, and prints
an empty line and "Zelvor received <COMMAND>: <reply>" for each. It names
its command file relative to the directory it is started in:

  ../Mobrel.conf      one command a line: GET key, PUT key value, DEL key;
                      other lines are skipped, a missing file runs nothing
  ../Mobrel.settings  optional, "KEY value" a line, paths from its own
                      directory: TLS_CA_FILE (TLS to localhost:8081),
                      TLS_CERT_FILE and TLS_KEY_FILE (its own certificate),
                      or SOCKET (the server's Unix-domain socket instead);
                      missing: plaintext on localhost:8081

A call that gets no answer within 10 seconds, or no server, prints
"RPC failed" as its reply, and the next line is run. It reads no
environment; arguments other than these options are ignored.

Options:
  -h, --help     print this help and exit
      --version  print the version and exit

Exit status:
  0  the command file was run, whatever the replies; or the help or the
     version was printed
  1  the help or the version could not be written
  2  the settings file cannot be used (a line on standard error says why);
     no command was run
)"};
