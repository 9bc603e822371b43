#!/bin/bash
# Runs every example of the README and the manual that can run here, as they
# show it (the line must still be there word for word), with the built binary
# in place of /usr/local/bin/logcycle and build/logcycle, and a scratch
# folder in place of /var/log; and checks the sentences that say what
# happens where it can be made to happen here (the sentence must still be
# there word for word, and what it says must hold). nginx is not run, nor
# what takes minutes or depends on the machine's speed: the followers'
# losses, lighttpd's restarts, the benchmark's figures.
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

# as_read FILE: FILE's text as a reader reads it, on one line: the README's
# lines joined; the manual's requests, fonts and escapes taken out (the
# arguments of .B, .BR and the like kept, joined as groff joins them).
as_read() {
  awk '
    function unquoted(text,    out, i, c, quoted, joined, word, words) {
      # Splits the arguments of a request and joins them: with a blank for
      # .B and .I, with none for the requests that alternate fonts.
      joined = ($1 == ".B" || $1 == ".I") ? " " : ""
      out = ""; quoted = 0; word = ""; words = 0
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\"") { quoted = !quoted; continue }
        if (c == " " && !quoted) { if (word != "") { out = out (words++ ? joined : "") word; word = "" } continue }
        word = word c
      }
      if (word != "") out = out (words++ ? joined : "") word
      return out
    }
    /^\.(B|I|BR|RB|IR|RI|BI|IB)( |$)/ { rest = $0; sub(/^\.[A-Z]+ */, "", rest); printf "%s ", unquoted(rest); next }
    /^\./ { printf " "; next }
    { printf "%s ", $0 }
  ' "$1" | sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\(dq/"/g' -e 's/\\f[BIPR]//g' -e 's/\\&//g' \
    -e 's/  */ /g'
}
readme_text=$(as_read "$readme")
manual_text=$(as_read "$manual")

# says README|MANUAL TEXT: the README or the manual says TEXT, as it reads.
says() {
  local text
  case $1 in README) text=$readme_text ;; MANUAL) text=$manual_text ;; esac
  grep -qF -- "$2" <<<"$text" || fail "the $1 no longer says: $2"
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
# nothing made. As root it is www-data's try, as the README shows it;
# otherwise this user's, where the folder is made as it can be.
can_try=yes
try_out=$(example "printf '' | runuser -u www-data -- /usr/local/bin/logcycle /var/log/www/access.log 86400 7; echo \$?")
if [ "$(id -u)" = 0 ] && id www-data >/dev/null 2>&1; then
  eval "$(example 'install -d -o www-data -g adm -m 2750 /var/log/www')"
  [ "$(stat -c '%U %G %a' log/www)" = "www-data adm 2750" ] || fail "the log folder's set-up"
  command -v runuser >/dev/null || fail "no runuser here, which the README says every Debian machine has"
elif [ "$(id -u)" = 0 ]; then
  echo "skipped: no user www-data here to try the set-up as"
  can_try=no
else
  try_out=${try_out//runuser -u www-data -- /}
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
  # Meanwhile lighttpd keeps the logger's pipe: what fits waits in it, 64
  # KiB as no logcycle set its size, and the error log gets a line for each
  # line lost. 1000 requests on one connection, after the one above; then
  # what waits is read through lighttpd's own end of the pipe, until every
  # request is either there or in the error log.
  says README "about 1 MiB of lines waits in the pipe (11,264 of 33,342 came through in one trial), 64 KiB where no logcycle ever started, and the rest is lost."
  lost_line="(mod_accesslog.c.957) error flushing log /usr/local/bin/logcycle /var/log/www/access.log 86400 7: Resource temporarily unavailable"
  says README "lighttpd's error log gets a line for each line lost, as \`$lost_line\`"
  lost_line=${lost_line//\/usr\/local\/bin\/logcycle/$work/bin/logcycle}
  lost_line=${lost_line//\/var\/log\//$work/log/}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  { for _ in $(seq 999); do printf 'GET /index.html HTTP/1.1\r\nHost: here\r\n\r\n'; done
    printf 'GET /index.html HTTP/1.1\r\nHost: here\r\nConnection: close\r\n\r\n'; } >&3 &
  answered=$(grep -ac '^HTTP/1.1 200' <&3 || true)
  wait $!
  exec 3>&-
  [ "$answered" = 1000 ] || fail "lighttpd answered $answered of 1000 requests with its logger gone"
  : > waiting.lines
  for _ in $(seq 400); do
    for fd in /proc/$server/fd/*; do
      [[ $(readlink "$fd") == pipe:* ]] && grep -q '^flags:.*[04]$' "/proc/$server/fdinfo/${fd##*/}" || continue
      dd iflag=nonblock if="$fd" bs=64k status=none >> waiting.lines 2>/dev/null || true
    done
    lost=$(grep -c 'error flushing log' lighttpd-error.log || true)
    [ $((lost + $(wc -l < waiting.lines))) -ge 1001 ] && break
    sleep 0.05
  done
  waited=$(wc -l < waiting.lines)
  [ "$((lost + waited))" = 1001 ] && [ "$lost" -gt 0 ] ||
    fail "of 1001 lines with the logger gone, $waited waited in the pipe and $lost were said lost in lighttpd's error log"
  [ "$(grep -c -v 'GET /index.html' waiting.lines)" = 0 ] || fail "the pipe held other lines than the access log's"
  [ "$(grep 'error flushing log' lighttpd-error.log | grep -cvF -- "$lost_line")" = 0 ] ||
    fail "lighttpd's error log says otherwise than the README: $(grep -m1 'error flushing log' lighttpd-error.log)"
  # 64 KiB in 16 pages, each filled with whole lines only.
  waiting_bytes=$(wc -c < waiting.lines)
  longest=$(awk '{ if (length > n) n = length } END { print n + 1 }' waiting.lines)
  [ "$waiting_bytes" -le 65536 ] && [ "$waiting_bytes" -gt $((65536 - 16 * longest)) ] ||
    fail "the pipe of a logger that never started held $waiting_bytes bytes, not 64 KiB"
  count_lost="grep -c 'error flushing log' /var/log/lighttpd/error.log"
  says README "Watch for the line: \`$count_lost\` counts the lines lost so far."
  [ "$(eval "${count_lost//\/var\/log\/lighttpd\/error.log/lighttpd-error.log}")" = $((1001 - waited)) ] ||
    fail "the README's count of the lines lost is not lighttpd's"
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

# reads_of PID: how many reads PID has made. idle_in_read PID: it sits idle
# in a read of its input, as the unit tests judge it: one thread asleep in
# read(0) or the poll before it, none awake or waiting for a lock. A
# thread woken but not yet run shows the call it slept in, but not state S.
reads_of() { sed -n 's/^syscr: //p' "/proc/$1/io"; }
idle_in_read() {
  local task state call reading=0 busy=0
  for task in /proc/"$1"/task/*; do
    state=$(sed 's/.*) \(.\).*/\1/' "$task/stat" 2>/dev/null) || return 1
    call=$(cat "$task/syscall" 2>/dev/null) || return 1
    if [ "$state" != S ] || [[ $call == running* || $call == "72 "* ]]; then
      busy=$((busy + 1))
    elif [[ $call == "0 0x0 "* || $call == "7 "* ]]; then
      reading=$((reading + 1))
    fi
  done
  [ "$reading" = 1 ] && [ "$busy" = 0 ]
}
# send_read PID FD BYTES...: writes into FD, then waits until PID has read
# once more and sits idle: it has handled what was sent.
send_read() {
  local pid=$1 fd=$2 reads
  shift 2
  reads=$(reads_of "$pid")
  "$@" >&"$fd"
  for _ in $(seq 400); do
    [ "$(reads_of "$pid")" -gt "$reads" ] && idle_in_read "$pid" && idle_in_read "$pid" && return 0
    sleep 0.05
  done
  fail "$pid did not take what was sent"
}
xs() { head -c "$1" /dev/zero | tr '\0' x; }

# A line longer than 128 KiB goes out in parts only as the blocks that
# hold what was read fill, 523,968 bytes each, less what the last read left
# (under 4 KiB); one that ends sooner goes out whole, however slowly it
# comes: a 300,001-byte line in parts included.
says MANUAL "standard input is read into blocks of 523,968 bytes, and a block that is full (less than 4 KiB left in it or, while lines wait unwritten, lines read in some thirty different seconds) sends what it holds of such a line out as a part; the next part goes when the next block is full, and the last with the newline."
says MANUAL "one that ends sooner, however slowly it comes, is written whole, in one write."
mkfifo long.fifo
logcycle "$work/long.log" 86400 3 < long.fifo & long_logger=$!
exec 4> long.fifo
send_read "$long_logger" 4 xs 300000
[ ! -s long.log ] || fail "a long line went out in part before its block was full: $(stat -c %s long.log) bytes"
send_read "$long_logger" 4 xs 300000
first_part=$(stat -c %s long.log)
[ "$first_part" -le 523968 ] && [ "$first_part" -gt $((523968 - 4096)) ] ||
  fail "a long line's first part was not its block: $first_part bytes"
send_read "$long_logger" 4 printf 'x\n'
[ "$(stat -c %s long.log)" = 600002 ] || fail "a long line's last part did not go with its newline"
for part in 1 2 3; do
  send_read "$long_logger" 4 xs 100000
  [ "$(stat -c %s long.log)" = 600002 ] || fail "a line of 300,001 bytes went out in part: $(stat -c %s long.log) bytes"
done
send_read "$long_logger" 4 printf '\n'
exec 4>&-
wait "$long_logger" || [ $? = 3 ] || fail "the long lines' logger"
[ "$(awk '/^x*$/ { print length }' long.log | tr '\n' ' ')" = "600001 300000 " ] ||
  fail "the long lines did not reach the log whole"

# What is said of archives not handed on: a failed copy once per run of
# failures, each archive dropped from the wait, one line at a stop for those
# still waiting, nothing at a kill -9; and they all stay as archives.
says README "Each archive dropped from the wait is said, as \`Not processed: an archive made at 2026-12-18T03:14:53Z, the program still busy\`; a stop says one line for all those waiting, as \`Not processed: 2 archives\`; a \`kill -9\` says nothing. A copy that fails exits other than 0, which logcycle says once per run of failures, as \`Processing /var/log/www/access.log.1 failed: exit status 1\`: the failures after it are not said until a copy has succeeded."
# Lines of 64 bytes: at 1M, each rotation comes at the 16,386th line since
# the last, and each archive holds 16,385.
sixty_four() { seq -f "line %07g $(printf 'x%.0s' $(seq 50))" "$1" "$2"; }
log=$work/log/www/access.log
said_of_log() { sed "s|^|logcycle: $log: |"; }
# The copy fails on every archive but the third, which holds "keep": said
# for the first, and again for the fourth, after the third's success.
rm -rf log/www/access.log*
status=0
sixty_four 1 100000 | awk 'NR == 40000 { $0 = sprintf("keep %058d", 0) } 1' |
  logcycle -p 'grep -q keep' "$log" 1M 9 2>p-fail.err || status=$?
[ "$status" = 3 ] && [ -e "$log.6" ] && [ ! -e "$log.7" ] || fail "-p with failing copies: $status, $(ls log/www)"
[ "$(cat p-fail.err)" = "$(printf 'Processing %s.1 failed: exit status 1\n' "$log" "$log" | said_of_log)" ] ||
  fail "a copy's failures were not said once per run of them: $(cat p-fail.err)"
# A copy held until the test lets it go: the archives made meanwhile wait,
# COUNT - 1 at most, and then a stop, or a kill -9.
mkfifo hold.fifo p-input.fifo
for ending in stop kill; do
  rm -rf log/www/access.log* started
  logcycle -p "touch $work/started; cat $work/hold.fifo >/dev/null" "$log" 1M 3 < p-input.fifo 2>p-$ending.err &
  held_logger=$!
  exec 4> p-input.fifo
  sixty_four 1 16386 >&4
  for _ in $(seq 400); do [ -e started ] && break; sleep 0.05; done
  [ -e started ] || fail "the held copy did not start"
  # Then five more rotations, three archives dropped from the wait, at a
  # stop; two more, none dropped, at a kill -9.
  case $ending in stop) last=100000 ;; kill) last=49156 ;; esac
  sixty_four 16387 "$last" >&4
  for _ in $(seq 400); do tail -1 "$log" 2>/dev/null | grep -q "line $(printf %07d "$last") " && break; sleep 0.05; done
  case $ending in
  stop) kill -TERM "$held_logger" ;;
  kill) kill -KILL "$held_logger" ;;
  esac
  wait "$held_logger" || true
  exec 4>&-
  : > hold.fifo  # lets the copy go
  [ -e "$log.1" ] && [ -e "$log.2" ] || fail "the archives not handed on did not stay ($ending): $(ls log/www)"
  case $ending in
  stop)
    made_at="Not processed: an archive made at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z, the program still busy"
    [ "$(grep -cxE "logcycle: $log: $made_at" p-stop.err)" = 3 ] &&
      [ "$(sed -n 4p p-stop.err)" = "logcycle: $log: Not processed: 2 archives" ] && [ "$(wc -l < p-stop.err)" = 4 ] ||
      fail "the archives dropped and those waiting at the stop were not said so: $(cat p-stop.err)"
    ;;
  kill) [ ! -s p-kill.err ] || fail "a kill -9 left something said: $(cat p-kill.err)" ;;
  esac
done

# A disk budget, the README's figure: on a 4 MiB file system, 1M 3 takes
# 100,000 lines of 100 bytes and keeps the newest 26,598, and no write loses
# a line: logcycle says nothing.
says README "on a 4 MiB file system, \`1M 3\` took 100,000 lines of 100 bytes and kept the newest 26,598 (the rest rotated away), and no write lost a line."
if unshare -rm true 2>/dev/null; then
  mkdir small-disk
  seq -f '%099g' 100000 > hundred-byte.lines
  unshare -rm sh -c 'mount -t tmpfs -o size=4m tmpfs "$1" && cd "$1" && status=0 && { "$2" log 1M 3 < "$3" || status=$?; } &&
    echo "$status" > "$4/small-disk.status" && cat log.2 log.1 log > "$4/small-disk.kept"' \
    sh "$work/small-disk" "$work/bin/logcycle" "$work/hundred-byte.lines" "$work" 2>small-disk.err
  [ "$(cat small-disk.status)" = 3 ] && [ ! -s small-disk.err ] || fail "the 4 MiB disk: $(cat small-disk.err)"
  tail -n 26598 hundred-byte.lines | cmp -s - small-disk.kept || fail "the 4 MiB disk kept $(wc -l < small-disk.kept) lines"
else
  echo "skipped: no private user and mount namespace (unshare -rm) here for the 4 MiB disk"
fi

echo "ok: examples"
