#!/bin/bash
# Runs every example of the README that can run here, as the README shows it
# (the line must still be there word for word), with the built binary in
# place of /usr/local/bin/logcycle and build/logcycle, and a scratch folder
# in place of /var/log. Apache is not run.
#   examples_test.sh BINARY README
set -euo pipefail
binary=$1 readme=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/logcycle-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/log/www" "$work/log/myserver"
ln -s "$binary" "$work/bin/logcycle"
export PATH="$work/bin:$PATH"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# example LINE: LINE, which the README shows indented as code, made to run here.
example() {
  grep -qxF "    $1" "$readme" || fail "the README no longer shows: $1"
  local line=${1//\/usr\/local\/bin\/logcycle/$work/bin/logcycle}
  line=${line//build\/logcycle/$work/bin/logcycle}
  echo "${line//\/var\/log\//$work/log/}"
}

# Quick start.
said=$(eval "$(example "printf 'hello\n' | build/logcycle demo.log 86400 7; echo \$?")")
[ "$said" = 3 ] && [ "$(cat demo.log)" = hello ] || fail "the quick start"

# A size-based log.
eval "$(example 'seq 1 200000 | logcycle numbers.log 1M 3')" || [ $? = 3 ] || fail "numbers.log"
[ -f numbers.log.1 ] || fail "numbers.log was not rotated"
cat numbers.log.1 numbers.log | cmp -s - <(seq 1 200000) || fail "numbers.log lost or reordered lines"

# Two writers on one live log: the line returns once both have ended.
eval "$(example 'seq 1 100000 | logcycle both.log 1M 5 & seq 100001 200000 | logcycle both.log 1M 5; wait')" ||
  [ $? = 3 ] || fail "both.log"
cat both.log* | sort -n | cmp -s - <(seq 1 200000) || fail "both.log lost or repeated lines, or the line returned early"

# A program's output.
if command -v vmstat >/dev/null; then
  eval "$(example 'vmstat 1 3 | logcycle vmstat.log 60 10')" || [ $? = 3 ] || fail "vmstat.log"
  [ "$(cat vmstat.log* | wc -l)" = 5 ] || fail "vmstat.log does not hold vmstat's five lines"
else
  echo "skipped: no vmstat here for its example"
fi

# A service's output, as systemd would start it ($$ is systemd's $): the
# unit's status is the server's, and every line it wrote is in the log.
start=$(example "ExecStart=/bin/bash -c 'myserver 2>&1 | /usr/local/bin/logcycle /var/log/myserver/myserver.log 5M 10; exit \$\${PIPESTATUS[0]}'")
example "LogsDirectory=myserver" >/dev/null
example "Restart=on-failure" >/dev/null
start=${start#ExecStart=}
start=${start//\$\$/\$}
for server_status in 0 1; do
  rm -f log/myserver/*
  printf '#!/bin/sh\necho to standard output\necho to standard error >&2\nexit %s\n' "$server_status" > bin/myserver
  chmod +x bin/myserver
  status=0
  eval "$start" || status=$?
  [ "$status" = "$server_status" ] || fail "a server that exits $server_status gave the unit status $status"
  [ "$(cat log/myserver/myserver.log)" = "$(printf 'to standard output\nto standard error')" ] ||
    fail "myserver.log, server status $server_status"
done

# lighttpd, serving one request.
if command -v lighttpd >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  mkdir -p www && echo hello > www/index.html
  cat > lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd-error.log"
$(example 'server.modules += ("mod_accesslog")')
$(example 'accesslog.filename = "|/usr/local/bin/logcycle /var/log/www/access.log 86400 7"')
CONF
  lighttpd -D -f lighttpd.conf &
  server=$!
  for _ in $(seq 100); do
    { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && break
    sleep 0.05
  done
  printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3
  cat <&3 >/dev/null
  exec 3>&-
  kill "$server" && wait "$server" || true
  for _ in $(seq 100); do
    grep -q 'GET /index.html' log/www/access.log 2>/dev/null && break
    sleep 0.05
  done
  grep -q '"GET /index.html HTTP/1.0" 200' log/www/access.log || fail "lighttpd's request was not logged"
else
  echo "skipped: no lighttpd here for its example"
fi
echo "ok: examples"
