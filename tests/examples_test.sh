#!/bin/bash
# Runs every example of the README and the manual that can run here, as they
# show it (the line must still be there word for word), with the built binary
# in place of /usr/local/bin/logcycle and build/logcycle, and a scratch
# folder in place of /var/log. Apache and nginx are not run.
#   examples_test.sh BINARY README MANUAL
set -euo pipefail
binary=$1 readme=$2 manual=$3
if ! command -v pkill >/dev/null; then
  echo "pkill is missing (procps): the examples are not run"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/logcycle-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # another user's runs must reach their folder
mkdir -p "$work/bin" "$work/log/www" "$work/log/myserver" "$work/www"
echo hello > "$work/www/index.html"
ln -s "$binary" "$work/bin/logcycle"
export PATH="$work/bin:$PATH"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Every wait below is for a state, checked every 50 ms for up to 20 s: a
# loaded machine is slow to start a server.

# example LINE: LINE, which the README shows indented as code, made to run here.
example() {
  grep -qxF "    $1" "$readme" || fail "the README no longer shows: $1"
  local line=${1//\/usr\/local\/bin\/logcycle/$work/bin/logcycle}
  line=${line//build\/logcycle/$work/bin/logcycle}
  echo "${line//\/var\/log\//$work/log/}"
}

# manual_example LINE: LINE, which the manual shows between .EX and .EE.
manual_example() {
  sed -n '/^\.EX$/,/^\.EE$/{s/\\-/-/g;s/\\(aq/'"'"'/g;p}' "$manual" | grep -qxF "$1" ||
    fail "the manual no longer shows: $1"
  echo "$1"
}

# Quick start.
said=$(eval "$(example "printf 'hello\n' | build/logcycle demo.log 86400 7; echo \$?")")
[ "$said" = 3 ] && [ "$(cat demo.log)" = hello ] || fail "the quick start"

# The manual's examples: a size-based log.
eval "$(manual_example 'seq 1 200000 | logcycle numbers.log 1M 3')" || [ $? = 3 ] || fail "numbers.log"
[ -f numbers.log.1 ] || fail "numbers.log was not rotated"
cat numbers.log.1 numbers.log | cmp -s - <(seq 1 200000) || fail "numbers.log lost or reordered lines"

# A daily log of at most 1 GB: this run reaches neither.
eval "$(manual_example 'seq 1 100000 | logcycle -s 1024M daily.log 86400 31')" || [ $? = 3 ] || fail "daily.log"
cat $(ls -r daily.log*) | cmp -s - <(seq 1 100000) || fail "daily.log lost or reordered lines"

# Two writers on one live log: the line returns once both have ended.
eval "$(manual_example 'seq 1 100000 | logcycle both.log 1M 5 & seq 100001 200000 | logcycle both.log 1M 5; wait')" ||
  [ $? = 3 ] || fail "both.log"
cat both.log* | sort -n | cmp -s - <(seq 1 200000) || fail "both.log lost or repeated lines, or the line returned early"

# A program's output.
if command -v vmstat >/dev/null; then
  eval "$(manual_example 'vmstat 1 3 | logcycle vmstat.log 60 10')" || [ $? = 3 ] || fail "vmstat.log"
  [ "$(cat vmstat.log* | wc -l)" = 5 ] || fail "vmstat.log does not hold vmstat's five lines"
else
  echo "skipped: no vmstat here for its example"
fi

# A service's output, as systemd would start it ($$ is systemd's $): in a
# session of its own, SIGPIPE not ignored (IgnoreSIGPIPE=no). The unit's
# status is the server's, every line it wrote is in the log, and a logcycle
# that dies (killed, or with no folder to write in) ends the server at its
# next line, so the unit fails.
for line in "[Unit]" "After=network.target" "[Service]" "LogsDirectory=myserver" "IgnoreSIGPIPE=no" \
    "Restart=on-failure" "TimeoutStopSec=15" "[Install]" "WantedBy=multi-user.target"; do
  example "$line" >/dev/null
done
start=$(example "ExecStart=/bin/bash -c 'myserver 2>&1 | /usr/local/bin/logcycle /var/log/myserver/myserver.log 5M 10; exit \$\${PIPESTATUS[0]}'")
start=${start#ExecStart=}
start=${start//\$\$/\$}
as_systemd() { env --default-signal=PIPE setsid bash -c "$start"; }
for server_status in 0 1; do
  rm -f log/myserver/*
  printf '#!/bin/sh\necho to standard output\necho to standard error >&2\nexit %s\n' "$server_status" > bin/myserver
  chmod +x bin/myserver
  status=0
  as_systemd || status=$?
  [ "$status" = "$server_status" ] || fail "a server that exits $server_status gave the unit status $status"
  [ "$(cat log/myserver/myserver.log)" = "$(printf 'to standard output\nto standard error')" ] ||
    fail "myserver.log, server status $server_status"
done
# A server that logs a line every 50 ms until it is stopped.
printf '#!/bin/sh\nwhile :; do echo tick; sleep 0.05; done\n' > bin/myserver
rm -f log/myserver/*
status=0
as_systemd & unit=$!
for _ in $(seq 400); do [ -s log/myserver/myserver.log ] && break; sleep 0.05; done
pkill -KILL -f "^$work/bin/logcycle $work/log/myserver/" || fail "no logcycle to kill"
wait "$unit" || status=$?
[ "$status" != 0 ] || fail "a killed logcycle left the unit's status 0"
mv log/myserver log/myserver.gone
status=0
as_systemd || status=$?
mv log/myserver.gone log/myserver
[ "$status" != 0 ] || fail "a missing log folder left the unit's status 0"

# The folder set-up of the install, here under the scratch folder, and the
# try-out of it: 3 where lines could be written, 2 and why where not, and
# nothing made. As root it is www-data's try (setpriv where there is no sudo);
# otherwise this user's, where the folder is made as it can be.
as_www_data="" can_try=yes
if [ "$(id -u)" = 0 ] && id www-data >/dev/null 2>&1; then
  eval "$(example 'install -d -o www-data -g adm -m 2750 /var/log/www')"
  [ "$(stat -c '%U %G %a' log/www)" = "www-data adm 2750" ] || fail "the log folder's set-up"
  command -v sudo >/dev/null || as_www_data="setpriv --reuid=www-data --regid=www-data --init-groups"
elif [ "$(id -u)" = 0 ]; then
  echo "skipped: no user www-data here to try the set-up as"
  can_try=no
fi
try_out=$(example "printf '' | sudo -u www-data /usr/local/bin/logcycle /var/log/www/access.log 86400 7; echo \$?")
if [ -n "$as_www_data" ]; then
  try_out=${try_out//sudo -u www-data/$as_www_data}
elif [ "$(id -u)" != 0 ]; then
  try_out=${try_out//sudo -u www-data /}
fi
if [ "$can_try" = yes ]; then
  said=$(eval "$try_out" 2>try-out.err)
  [ "$said" = 3 ] && [ ! -s try-out.err ] && [ -z "$(ls -A log/www)" ] || fail "the try-out of a good set-up said $said"
  chmod a-w log/www
  said=$(eval "$try_out" 2>try-out.err)
  chmod u+w log/www
  [ "$said" = 2 ] && [ -z "$(ls -A log/www)" ] &&
    [ "$(cat try-out.err)" = "$(printf 'logcycle: %s: Problem opening up log file!\nlogcycle: %s: %s: Permission denied' \
      "$work/log/www/access.log" "$work/log/www/access.log" "$work/log/www/access.log")" ] ||
    fail "the try-out of a folder it may not write in said $said: $(cat try-out.err)"
fi

# Debian's lighttpd configuration with the README's lines in its accesslog
# module's file, enabled as lighttpd-enable-mod does: lighttpd accepts it.
if command -v lighttpd >/dev/null && [ -f /etc/lighttpd/lighttpd.conf ] &&
    [ -f /etc/lighttpd/conf-available/10-accesslog.conf ]; then
  cp -r /etc/lighttpd debian-lighttpd
  sed -i "s|/etc/lighttpd/|$work/debian-lighttpd/|g" debian-lighttpd/lighttpd.conf
  {
    example 'server.modules += ( "mod_accesslog" )'
    example 'accesslog.filename = "|/usr/local/bin/logcycle /var/log/www/access.log 86400 7"'
  } > debian-lighttpd/conf-available/10-accesslog.conf
  ln -sf ../conf-available/10-accesslog.conf debian-lighttpd/conf-enabled/10-accesslog.conf
  lighttpd -tt -f debian-lighttpd/lighttpd.conf >/dev/null 2>lighttpd-check.err ||
    fail "lighttpd refuses Debian's configuration with the README's lines: $(cat lighttpd-check.err)"
  # The README's warning: the lines a second time, elsewhere, are refused.
  cat debian-lighttpd/conf-available/10-accesslog.conf >> debian-lighttpd/lighttpd.conf
  if lighttpd -tt -f debian-lighttpd/lighttpd.conf >/dev/null 2>&1; then
    fail "lighttpd took a second accesslog.filename"
  fi
else
  echo "skipped: no Debian lighttpd configuration here to check the lines against"
fi

# request PORT: one request to the server on PORT; prints its answer.
request() {
  for _ in $(seq 400); do
    { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null && break
    sleep 0.05
  done
  printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3
  cat <&3
  exec 3>&-
}

# request_logged NAME PID PORT: one request to the server NAME, process PID,
# on PORT, which its access log must show; the server is stopped after it.
request_logged() {
  local name=$1 server=$2 port=$3
  request "$port" >/dev/null
  for _ in $(seq 400); do
    grep -q 'GET /index.html' log/www/access.log 2>/dev/null && break
    sleep 0.05
  done
  kill "$server" && wait "$server" || true
  grep -q '"GET /index.html HTTP/1.0" 200' log/www/access.log || fail "$name's request was not logged"
}

# lighttpd, serving one request.
if command -v lighttpd >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  cat > lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd-error.log"
$(example 'server.modules += ( "mod_accesslog" )')
$(example 'accesslog.filename = "|/usr/local/bin/logcycle /var/log/www/access.log 86400 7"')
CONF
  lighttpd -D -f lighttpd.conf &
  server=$!
  request_logged lighttpd "$server" "$port"
  # With no folder for the log, lighttpd's check passes and it serves, while
  # its logger has ended at start.
  mv log/www log/www.gone
  lighttpd -tt -f lighttpd.conf >/dev/null 2>&1 || fail "lighttpd -tt refused a logger with no folder"
  lighttpd -D -f lighttpd.conf 2>/dev/null &
  server=$!
  answer=$(request "$port")
  [[ $answer == "HTTP/1.0 200"* ]] || fail "lighttpd did not serve with its logger gone: $answer"
  for _ in $(seq 400); do
    pgrep -f "^$work/bin/logcycle $work/log/www/access.log" >/dev/null || break
    sleep 0.05
  done
  pgrep -f "^$work/bin/logcycle $work/log/www/access.log" >/dev/null && fail "a logger with no folder did not end"
  kill "$server" && wait "$server" || true
  mv log/www.gone log/www
else
  echo "skipped: no lighttpd here for its example"
fi
# h2o, serving one request.
if command -v h2o >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  rm -f log/www/access.log
  cat > h2o.conf <<CONF
listen:
  host: 127.0.0.1
  port: $port
error-log: $work/h2o-error.log
$(example 'access-log: "| /usr/local/bin/logcycle /var/log/www/access.log 86400 7"')
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
CONF
  h2o -c h2o.conf >/dev/null 2>&1 &
  server=$!
  request_logged h2o "$server" "$port"
else
  echo "skipped: no h2o here for its example"
fi

# rsyslog's omprog, fed one message tagged as nginx's through a socket of
# its own; messages with other tags do not reach the log.
if command -v rsyslogd >/dev/null && command -v logger >/dev/null; then
  rm -f log/www/access.log
  {
    echo 'module(load="imuxsock" SysSock.Use="off")'
    echo "input(type=\"imuxsock\" Socket=\"$work/syslog.sock\")"
    echo "syslog.* action(type=\"omfile\" file=\"$work/rsyslog.out\")"  # its own messages
    for line in 'module(load="omprog")' \
        'template(name="message_only" type="string" string="%msg:2:$%\n")' \
        "if \$programname == 'nginx' then {" \
        '  action(type="omprog" binary="/usr/local/bin/logcycle /var/log/www/access.log 86400 7" template="message_only")' \
        '  stop' '}'; do
      example "$line"
    done
  } > rsyslog.conf
  rsyslogd -n -f rsyslog.conf -i "$work/rsyslog.pid" >rsyslog.out 2>&1 &
  server=$!
  for _ in $(seq 400); do [ -S syslog.sock ] && break; sleep 0.05; done
  logger -u "$work/syslog.sock" -t other "not for the access log"
  logger -u "$work/syslog.sock" -t nginx '127.0.0.1 - - "GET / HTTP/1.1" 200 3'
  for _ in $(seq 400); do [ -s log/www/access.log ] && break; sleep 0.05; done
  # A logger killed is replaced at the next message, sent once the killed
  # one has let its input go: reaped, or a zombie with no thread left. (A
  # zombie leader's other threads may still hold the pipe open; what is
  # written then is lost with them.)
  logger_pid=$(pgrep -f "^$work/bin/logcycle $work/log/www/access.log") || fail "no logcycle under rsyslog to kill"
  kill -KILL "$logger_pid"
  for _ in $(seq 400); do
    if [ "$(ls "/proc/$logger_pid/task" 2>/dev/null | wc -l)" -le 1 ]; then
      case $(ps -o stat= -p "$logger_pid") in "" | Z*) break ;; esac
    fi
    sleep 0.05
  done
  logger -u "$work/syslog.sock" -t nginx 'after the kill'
  for _ in $(seq 400); do grep -q 'after the kill' log/www/access.log && break; sleep 0.05; done
  kill "$server" && wait "$server" || true
  [ "$(cat log/www/access.log)" = "$(printf '%s\n' '127.0.0.1 - - "GET / HTTP/1.1" 200 3' 'after the kill')" ] ||
    fail "rsyslog's omprog did not pass nginx's lines alone, unchanged, past a kill: $(cat log/www/access.log)
rsyslogd said: $(cat rsyslog.out)"
else
  echo "skipped: no rsyslogd here for its example"
fi
# Beside logrotate: the daily log of at most 1 GB, its logger started as
# lighttpd starts it.
bounded=$(example 'accesslog.filename = "|/usr/local/bin/logcycle -s 1024M /var/log/www/access.log 86400 31"')
bounded=${bounded#*\"|} bounded=${bounded%\"}
rm -f log/www/access.log*
status=0
printf 'a request\n' | sh -c "$bounded" || status=$?
[ "$status" = 3 ] && [ "$(cat log/www/access.log)" = "a request" ] || fail "the daily log of at most 1 GB: $status"

# Local midnight: the logger started as lighttpd starts it; and the same
# line, its period cut to 10 s, on a clock 7 s ahead of UTC, rotates at 3,
# 13, 23 ... seconds past the minute and not at UTC's multiples.
local_day=$(example 'accesslog.filename = "|/usr/local/bin/logcycle -l /var/log/www/access.log 86400 31"')
local_day=${local_day#*\"|} local_day=${local_day%\"}
rm -f log/www/access.log*
status=0
printf 'a request\n' | sh -c "$local_day" || status=$?
[ "$status" = 3 ] && [ "$(cat log/www/access.log)" = "a request" ] || fail "the daily log on the local clock: $status"
manual_line=$(manual_example 'logcycle -l /var/log/www/access.log 86400 31')
eval "${manual_line//\/var\/log\//$work/log/}" </dev/null || [ $? = 3 ] || fail "the manual's daily log on the local clock"
short=${local_day/ 86400 / 10 }
fifo_l=$work/l.fifo
mkfifo "$fifo_l"
rm -f log/www/access.log*
TZ=XXX-00:00:07 sh -c "$short" < "$fifo_l" & local_logger=$!
exec 8>"$fifo_l"
# at_phase N: waits for the next second that is N past a multiple of 10.
at_phase() {
  while [ "$(($(date +%s) % 10))" = "$1" ]; do sleep 0.05; done
  until [ "$(($(date +%s) % 10))" = "$1" ]; do sleep 0.05; done
}
at_phase 0; echo before >&8
for _ in $(seq 400); do [ -s log/www/access.log ] && break; sleep 0.05; done
at_phase 3; echo after >&8
for _ in $(seq 400); do grep -q after log/www/access.log 2>/dev/null && break; sleep 0.05; done
at_phase 0; echo utc >&8
exec 8>&-
wait "$local_logger" || true
[ "$(cat log/www/access.log.1)" = before ] && [ "$(cat log/www/access.log)" = "$(printf 'after\nutc')" ] ||
  fail "-l did not rotate on the local clock: $(head log/www/access.log*)"

# Rotating now: the loggers of one log signalled by their command line, as
# cron's line does; two loggers, one rotation, and a logger of another log
# untouched.
rm -f log/www/access.log* log/www/other.log*
fifo_a=$work/a.fifo fifo_b=$work/b.fifo fifo_c=$work/c.fifo
mkfifo "$fifo_a" "$fifo_b" "$fifo_c"
"$work/bin/logcycle" "$work/log/www/access.log" 2047M 31 < "$fifo_a" & first=$!
"$work/bin/logcycle" "$work/log/www/access.log" 2047M 31 < "$fifo_b" & second=$!
"$work/bin/logcycle" "$work/log/www/other.log" 2047M 31 < "$fifo_c" & other=$!
exec 5>"$fifo_a" 6>"$fifo_b" 7>"$fifo_c"
echo yesterday >&5 && echo yesterday >&6 && echo other >&7
for _ in $(seq 400); do [ "$(cat log/www/access.log log/www/other.log 2>/dev/null | wc -l)" = 3 ] && break; sleep 0.05; done
cron_line=$(example "0 6 * * * root pkill -ALRM -xf '/usr/local/bin/logcycle /var/log/www/access.log 2047M 31'")
eval "${cron_line#0 6 \* \* \* root }"
for _ in $(seq 400); do [ -s log/www/access.log.1 ] && [ ! -s log/www/access.log ] && break; sleep 0.05; done
# The shell's line is the cron line's command.
[ "$(example "pkill -ALRM -xf '/usr/local/bin/logcycle /var/log/www/access.log 2047M 31'")" = \
  "${cron_line#0 6 \* \* \* root }" ] || fail "the README's two pkill lines differ"
echo today >&5
exec 5>&- 6>&- 7>&-
wait "$first" "$second" "$other" || true
[ "$(cat log/www/access.log.1)" = "$(printf 'yesterday\nyesterday')" ] && [ "$(cat log/www/access.log)" = today ] &&
  [ ! -e log/www/access.log.2 ] && [ "$(cat log/www/other.log)" = other ] && [ ! -e log/www/other.log.1 ] ||
  fail "SIGALRM did not rotate the one log once each time: $(head log/www/access.log* log/www/other.log*)"

# Logs leaving the host. numbered_lines: 100,000 lines of 110 bytes, 10
# rotations at 1M, and a last line "end" that stays in the live log.
numbered_lines() { seq -f "line %06g $(printf 'x%.0s' $(seq 98))" 100000; echo end; }

# Following the live log: rsyslog's imfile, told by inotify, forwards each
# line over TCP to a second rsyslog on loopback, which writes a central file.
# The lines come at 10,000 a second, in steps of 100. None may arrive twice
# or torn; how many are missing (what the follower had not read when a
# rotation emptied the live log) depends on how fast the machine lets it
# follow, and is said.
if command -v rsyslogd >/dev/null && command -v python3 >/dev/null; then
  rm -rf log/www/access.log* central.log rs-central rs-host
  mkdir rs-central rs-host
  port=$((20000 + RANDOM % 20000))
  cat > central.conf <<CONF
global(workDirectory="$work/rs-central")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$port")
template(name="message_only" type="string" string="%msg:2:\$%\n")
action(type="omfile" file="$work/central.log" template="message_only")
CONF
  {
    echo "global(workDirectory=\"$work/rs-host\")"
    for line in 'module(load="imfile" mode="inotify")' \
        'input(type="imfile" File="/var/log/www/access.log" Tag="access:" reopenOnTruncate="on" ruleset="ship")' \
        'ruleset(name="ship") {' \
        '  action(type="omfwd" target="logs.example.net" port="514" protocol="tcp" action.resumeRetryCount="-1" queue.type="LinkedList")' \
        '}'; do
      line=$(example "$line")
      line=${line//logs.example.net/127.0.0.1}
      echo "${line//port=\"514\"/port=\"$port\"}"
    done
  } > host.conf
  rsyslogd -n -f central.conf -i "$work/central.pid" >central.out 2>&1 &
  central=$!
  for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  : > log/www/access.log  # there for imfile to watch from the start
  rsyslogd -n -f host.conf -i "$work/host.pid" >host.out 2>&1 &
  host=$!
  for _ in $(seq 400); do [ -n "$(ls rs-host)" ] && break; sleep 0.05; done  # its state file: watching
  python3 -c '
import sys, time
lines = sys.stdin.readlines()
start = time.monotonic()
for n in range(0, len(lines), 100):
    sys.stdout.writelines(lines[n:n + 100])
    sys.stdout.flush()
    wait = start + (n + 100) / 10000 - time.monotonic()
    if wait > 0:
        time.sleep(wait)
' < <(numbered_lines) | logcycle "$work/log/www/access.log" 1M 12 || [ $? = 3 ] || fail "the followed log"
  # The lines go in order: once "end" is there, all that will come has come.
  for _ in $(seq 400); do grep -qx end central.log 2>/dev/null && break; sleep 0.05; done
  kill "$host" "$central" && wait "$host" "$central" || true
  [ -e log/www/access.log.10 ] && [ ! -e log/www/access.log.11 ] || fail "the followed log was not rotated 10 times"
  grep -qx end central.log || fail "the followed log's last line did not arrive: $(cat central.out host.out)"
  torn=$(grep -cvx -e 'line [0-9]\{6\} x\{98\}' -e end central.log || true)
  counts=$(grep -x 'line [0-9]* x*' central.log | sort | uniq -c)
  missing=$((100000 - $(echo "$counts" | grep -c .)))
  doubled=$(echo "$counts" | awk '$1 > 1 { n += $1 - 1 } END { print n + 0 }')
  echo "imfile to a central rsyslog: 100000 lines, 10 rotations: $missing missing, $doubled doubled"
  [ "$doubled" = 0 ] && [ "$torn" = 0 ] ||
    fail "the central file doubles $doubled lines and holds $torn torn ones: $(cat central.out host.out)"
else
  echo "skipped: no rsyslogd or python3 here for the follower's shipping"
fi

# Shipping archives: -p copies each archive into a central folder, whole
# (under a .part name until then), by a name that holds the host, the
# archive's time and the program's process; and with -z, gzipped on the way.
# Every line arrives once: in the central folder, or in the live log.
hostname=$(hostname)
for shown in \
    "logcycle -p 'f=/srv/central/\$(hostname)-\$(date -u -r /dev/stdin +%Y%m%dT%H%M%SZ)-\$\$.log; cat > \"\$f.part\" && mv \"\$f.part\" \"\$f\"' /var/log/www/access.log 86400 31" \
    "logcycle -z -p 'f=/srv/central/\$(hostname)-\$(date -u -r /dev/stdin +%Y%m%dT%H%M%SZ)-\$\$.log.gz; gzip -c > \"\$f.part\" && mv \"\$f.part\" \"\$f\"' /var/log/www/access.log 86400 31"; do
  rm -rf log/www/access.log* central && mkdir central
  line=$(example "$shown")
  line=${line//\/srv\/central/$work/central}
  line=${line/86400 31/1M 12}  # ten rotations here and now
  set +e
  numbered_lines | eval "$line"
  status=$?
  set -e
  [ "$status" = 3 ] || fail "shipping archives: $status: $shown"
  [ "$(ls central | wc -l)" = 10 ] || fail "not ten archives in the central folder: $(ls central)"
  for file in central/*; do
    [[ ${file#central/} =~ ^$hostname-[0-9]{8}T[0-9]{6}Z-[0-9]+\.log(\.gz)?$ ]] || fail "a central name: $file"
  done
  case $shown in *gzip*) unpack=zcat ;; *) unpack=cat ;; esac
  { $unpack central/*; cat log/www/access.log; } | sort | cmp -s - <(numbered_lines | sort) ||
    fail "the central folder and the live log do not hold every line once: $shown"
done

echo "ok: examples"
