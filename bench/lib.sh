# Sourced by the benchmark scripts: free loopback ports, servers started on
# them and stopped by their PID, Tavrin's configuration, Debian packages.
#
# The scripts keep the PID of the server they run in `server_pid` and stop it
# from their EXIT trap with stop_server; call the functions that start or
# stop a server in the script's own shell, never in a command substitution
# or a pipe, so that the trap always knows the PID.

server_pid=""
# Words put before the server's command line (taskset -c 0,1, say); none by default.
launch_with=()

# A loopback port on which nothing answers: likely free. Never 8081, which
# the tests share. Taken below the range the system hands out to outgoing
# connections, where the load tools' own connections (and anyone else's)
# would otherwise collide with the server's.
free_port() {
  local low p
  low="$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  (( low > 12000 )) || low=61000
  for _ in $(seq 1 100); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    [[ $p == 8081 ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# Stops the server in server_pid, if any, by its PID, and reaps it.
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# wait_listening PORT [PID [SECONDS]]: waits until something answers on
# 127.0.0.1:PORT, SECONDS at most (default 10); fails when the server (PID,
# default server_pid) exits first, server_pid then cleared if it was that one.
wait_listening() {
  local port="$1" pid="${2:-$server_pid}" tries=$(( ${3:-10} * 20 ))
  for ((; tries > 0; tries--)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      [[ "$pid" == "$server_pid" ]] && server_pid=""
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# wait_for_line FILE TEXT [SECONDS]: waits until FILE holds TEXT (Tavrin's
# listening line, say); fails when the server exits first, or after SECONDS
# (default 60).
wait_for_line() {
  local file="$1" text="$2" tries=$(( ${3:-60} * 100 ))
  for ((; tries > 0; tries--)); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=""
      return 1
    fi
    sleep 0.01
  done
  return 1
}

# write_tavrin_config FILE PORT CACHE_SIZE QUEUES THREADS POLICY; the lines
# of $TAVRIN_EXTRA_CONFIG (when set) follow.
write_tavrin_config() {
  printf 'LISTENING_PORT %s\nCACHE_SIZE %s\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE %s\n' \
    "$2" "$3" "$4" "$5" "$6" >"$1"
  [[ -z "${TAVRIN_EXTRA_CONFIG:-}" ]] || printf '%s\n' "$TAVRIN_EXTRA_CONFIG" >>"$1"
}

# start_tavrin BINARY DATA_DIR PORT CACHE_SIZE QUEUES THREADS POLICY [STDOUT]:
# Tavrin in DATA_DIR, its configuration two levels above, standard output to
# STDOUT (default /dev/null), standard error beside the configuration; sets
# server_pid. Does not wait for it to listen.
start_tavrin() {
  local binary data="$2" out="${8:-/dev/null}"
  binary="$(readlink -f "$1")"  # the server starts in DATA_DIR: a relative path would miss
  mkdir -p "$data"
  write_tavrin_config "$data/../../Tavrin.conf" "$3" "$4" "$5" "$6" "$7"
  (cd "$data" && exec "${launch_with[@]}" "$binary" >>"$out" 2>>"$data/../../stderr.log") &
  server_pid=$!
}

# Installs Debian package $1 when missing (as root, or through sudo -n);
# fails when it cannot.
have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_package() {
  have_package "$1" && return 0
  local sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || return 1
    sudo_cmd=(sudo -n)
  fi
  echo "== installing $1" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$1" >/dev/null 2>&1
}

# The median of the numbers on standard input, one per line; "-" for none.
median_number() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'
}

# The compiler launcher's cmake argument: ccache when there is one, so that
# a shared machine compiles what it compiled before only once.
compiler_launcher() {
  if command -v ccache >/dev/null; then echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
}

# Configures a Release build of the benchmarks and load tools (no tests) in
# `dir` and builds the targets named, with `jobs` jobs at most.
build_bench() {  # dir jobs target...
  local dir="$1" jobs="$2"; shift 2
  local repo_dir
  repo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  # shellcheck disable=SC2046
  cmake -S "$repo_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF \
    $(compiler_launcher) >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@" >/dev/null
}

# User and system time of process PID so far, in clock ticks of
# ticks_per_second (fields 14 and 15 of /proc/PID/stat, counted after the
# command's name, which may hold spaces); nothing when the process is gone.
ticks_per_second="$(getconf CLK_TCK)"
cpu_ticks() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  awk '{ print $12 + $13 }' <<<"${stat##*) }"
}

# The CPUs of a list such as "0-2,5", one per line.
expand_cpus() {
  tr ',' '\n' <<<"$1" | awk -F- 'NF { hi = (NF > 1 ? $2 : $1); for (c = $1; c <= hi; c++) print c }'
}

# The CPUs this shell may run on that are not in LIST, as a list for
# taskset -c; nothing when none is left.
other_cpus() {  # LIST
  local mine
  mine="$(taskset -pc $$ | sed 's/.*: *//')"
  comm -23 <(expand_cpus "$mine" | sort) <(expand_cpus "$1" | sort) | sort -n | paste -sd, -
}

# bench_arguments SCRIPT [ARG]: with -h or --help prints SCRIPT's header
# comment (from its second line to `set -euo`) and exits 0; with any other
# argument says how to call it and exits 2.
bench_arguments() {
  case "${2:-}" in
    -h|--help) sed -n '2,/^set -euo/p' "$1" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    "") ;;
    *) echo "usage: $1" >&2; exit 2 ;;
  esac
}
