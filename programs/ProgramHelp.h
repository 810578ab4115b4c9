// The --help texts of the two programs: what each does, where it finds its
// files relative to the directory it is started in, and its exit statuses.
#pragma once

#include "programs/HelpAndVersion.h"

inline constexpr ProgramHelp kTavrinHelp{"Tavrin", R"(Usage: Tavrin [--help | --version]

Tavrin is the key-value server: it serves the Zelvor service (gRPC over
plaintext HTTP/2, or TLS) on localhost, with a bounded cache in front of
append-only files that every change is written through to. Start it in its
data directory; it names its files relative to that directory:

  ../../Tavrin.conf   its configuration, read once at start, one "KEY value"
                      a line: LISTENING_PORT, CACHE_SIZE, COMPLETION_QUEUE,
                      THREAD_POOL_SIZE, CACHE_REPLACEMENT_TYPE (LRU, or else LFU),
                      COMPACT_PERCENT (0: never) and COMPACT_MIN_MB (64): it
                      compacts its store by itself once that share of its
                      bytes is reclaimable and it holds that many megabytes;
                      METRICS_PORT: metrics for Prometheus on
                      http://127.0.0.1:<port>/metrics (missing or 0: none);
                      LOG_OPERATIONS 0: no log lines for each call;
                      who may call (paths from the file's directory):
                      TLS_CERT_FILE and TLS_KEY_FILE: TLS on the port,
                      the key readable by its owner alone;
                      TLS_CLIENT_CA_FILE: callers need a certificate of
                      these CAs; LISTENING_SOCKET: a Unix-domain socket
                      beside the port, made with SOCKET_MODE (0660)
  metadata.txt        the store's index, one line per change
  <n>.txt             the value shard files, n the key's byte sum modulo 30

It holds a lock on the data directory while it runs, logs to standard
output (errors and keys not found in red), compacts its store at once on
SIGUSR1, and serves until it is ended by another signal. Of the
environment it reads only PWD: when that names the directory it is started
in, ".." is taken by that name, so that a data directory that is a symbolic
link reads the configuration two levels above the link. Arguments other
than these options are ignored.

Options:
  -h, --help     print this help and exit
      --version  print the version and exit

Exit status:
  0  the help or the version was printed; or THREAD_POOL_SIZE is 0 or less,
     so that it started no worker and ended at once
  1  it refused to start, with a red line in the log saying why: another
     process holds the data directory, metadata.txt or the configuration
     cannot be read, CACHE_SIZE or COMPLETION_QUEUE is below 1,
     COMPACT_PERCENT is not from 0 to 100, COMPACT_MIN_MB below 0 or
     LOG_OPERATIONS neither 0 nor 1, an access setting cannot work (its
     key and file named), the port, the socket or the metrics port cannot
     be listened on, or a thread could not be started; or the help
     or the version could not be written
)"};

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
