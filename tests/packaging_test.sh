#!/bin/bash
# The man page, the install and the Debian package.
#   packaging_test.sh man BUILD_DIR SOURCE_DIR VERSION
#   packaging_test.sh install BUILD_DIR SOURCE_DIR
#   packaging_test.sh package BUILD_DIR VERSION
#   packaging_test.sh lintian BUILD_DIR VERSION   (exits 77 without lintian)
set -euo pipefail
check=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/logcycle-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Whoever builds the package names its maintainer; a test build is ours.
export DEBFULLNAME="logcycle test build" DEBEMAIL="test-build@example.org"

# Runs the binary $1 on one line; it must append it and end with status 3.
runs() {
  local status=0
  printf 'installed\n' | "$1" "$work/run.log" 86400 7 || status=$?
  [ "$status" = 3 ] || fail "$1 ended with $status"
  [ "$(cat "$work/run.log")" = installed ] || fail "$1 did not write its line"
  rm -f "$work/run.log"
}

case $check in
man)
  source=$3 version=$4 page=$3/doc/logcycle.1
  if ! command -v groff >/dev/null; then
    echo "groff is missing (groff-base): the man page is not checked"
    exit 77
  fi
  if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$page" || fail "mandoc finds faults in the man page"
  else
    echo "mandoc is missing: linting with groff alone"
  fi
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff cannot format the man page"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  grep -q "^\.TH LOGCYCLE 1 .*\"logcycle $version\"" "$page" || fail "the man page does not name version $version"
  head -1 "$source/packaging/changelog" | grep -q "^logcycle ($version) " || fail "the changelog does not begin with $version"
  changed=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$source/packaging/changelog" | head -1)" +%F)
  grep -q "^\.TH LOGCYCLE 1 $changed " "$page" || fail "the man page's date is not the changelog's, $changed"
  # Every message the program can print is documented word for word.
  messages=("Incorrect number of arguments" "Invalid rotation size parameter"
    "Invalid rotation time parameter" "Invalid days parameter" "Received no piped input!"
    "Problem opening up log file!" "Problem reading piped input: "
    "Problem writing to log file: " "Problem opening log file again: " "Problem rotating log file: "
    "Writing to log file again: " "Writing to log file failed to the end: " "Waiting to stop: process "
    "Rotations will fail: " "Problem compressing log file: " "Waiting for the lock on "
    "Stopped waiting for the lock on "
    " is not an option: the options are -z, -l, -s and -p" " stands after <log>: options come before it"
    "The program of -p is one word: quote it, as -p '" " has no M: a size is a number of megabytes followed by M"
    " read as ")
  page_text=$(sed 's/\\-/-/g' "$page")  # as it reads: groff's \- is a dash
  for message in "${messages[@]}"; do
    grep -qF -- "$message" <<<"$page_text" || fail "the man page lacks: $message"
    grep -rqF -- "${message%: }" "$source/src" || fail "no such message in the program: $message"
  done
  # A message the README quotes is one of them, word for word.
  quoted_messages=$(grep -oE '`(Problem|Writing|Invalid|Incorrect|Received)[^`]*`' "$source/README.md" | tr -d '`') || true
  while read -r quoted; do
    [ -n "$quoted" ] || continue
    known=no
    for message in "${messages[@]}"; do [[ $quoted == "$message"* ]] && known=yes; done
    [ "$known" = yes ] || fail "the README quotes a message the program does not say: $quoted"
  done <<<"$quoted_messages"
  ;;
install)
  # As the README shows it, into a prefix of the test's.
  source=$3
  shown_line() {  # shown_line PATTERN: the README's example line that begins so
    sed -n "s|^    \\($1.*\\)\$|\\1|p" "$source/README.md"
  }
  install_line=$(shown_line 'cmake --install build --prefix /usr/local')
  [ -n "$install_line" ] || fail "the README shows no install line"
  install_line=${install_line//\/usr\/local/$work/prefix}
  (eval "${install_line// build / $build }") >/dev/null
  page=$work/prefix/share/man/man1/logcycle.1.gz
  [ -f "$page" ] || fail "no man page installed"
  if command -v man >/dev/null; then
    MANPATH=$work/prefix/share/man man -w logcycle | grep -qF "$page" || fail "man logcycle does not find the page"
  else
    echo "man is missing: not asking it for the page"
  fi
  [ ! -e "$work/prefix/share/lintian" ] || fail "a plain install put lintian's override under the prefix"
  runs "$work/prefix/bin/logcycle"
  # Uninstalled as the README says, after a package was built as it says:
  # nothing of it is left.
  uninstall=$(shown_line 'cd /usr/local && rm ')
  [ -n "$uninstall" ] || fail "the README shows no uninstall line"
  package_line=$(shown_line 'DEBFULLNAME=')
  [[ $package_line == *" cpack --config build/CPackConfig.cmake -G DEB" ]] || fail "the README shows no package line"
  mkdir "$work/packaged"
  (cd "$work/packaged" && eval "${package_line//build\//$build/}") >/dev/null
  (eval "${uninstall//\/usr\/local/$work/prefix}")
  left=$(find "$work/prefix" -type f)
  [ -z "$left" ] || fail "uninstalling left: $left"
  # The package and cpack's folder are where it ran, as the README says, and
  # git ignores them in the source tree.
  grep -qF 'It makes `logcycle_1.0.0_amd64.deb` in the folder it runs in, beside its' "$source/README.md" &&
    grep -qF 'work folder `_CPack_Packages/`; in the source tree git ignores both.' "$source/README.md" ||
    fail "the README no longer says where the package goes"
  [ -f "$work/packaged/logcycle_1.0.0_amd64.deb" ] && [ -d "$work/packaged/_CPack_Packages" ] ||
    fail "the package is not where the README says: $(ls "$work/packaged")"
  if command -v git >/dev/null && git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    for made in logcycle_1.0.0_amd64.deb _CPack_Packages/; do
      git -C "$source" check-ignore -q "$made" || fail "git does not ignore $made"
    done
  else
    echo "no git tree here: not asking git what it ignores"
  fi
  ;;
package)
  version=$3
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
  deb=$work/logcycle_${version}_amd64.deb
  [ -f "$deb" ] || fail "no $deb"
  contents=$(dpkg-deb -c "$deb")
  for path in usr/bin/logcycle usr/share/man/man1/logcycle.1.gz usr/share/doc/logcycle/copyright \
      usr/share/doc/logcycle/changelog.gz usr/share/lintian/overrides/logcycle; do
    grep -q " \./$path\$" <<<"$contents" || fail "no /$path in the package"
  done
  [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package has dependencies"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "$DEBFULLNAME <$DEBEMAIL>" ] || fail "the package's maintainer is not its builder"
  if (cd "$work" && env -u DEBEMAIL cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null 2>&1); then
    fail "a package was built with no maintainer named"
  fi
  # Read whole first: grep -q leaves early, and under pipefail the writer's
  # SIGPIPE would fail the pipeline.
  description=$(dpkg-deb -f "$deb" Description)
  grep -q "live log" <<<"$description" || fail "the package has no description"
  dpkg-deb -x "$deb" "$work/root"
  grep -q "^License: Expat" "$work/root/usr/share/doc/logcycle/copyright" || fail "the copyright file names no license"
  packaged_changelog=$(zcat "$work/root/usr/share/doc/logcycle/changelog.gz")
  head -1 <<<"$packaged_changelog" | grep -q "^logcycle ($version) " ||
    fail "the packaged changelog does not begin with $version"
  runs "$work/root/usr/bin/logcycle"
  ;;
lintian)
  version=$3
  if ! command -v lintian >/dev/null; then
    echo "skipped: lintian is not installed"
    exit 77
  fi
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
  # Its tags go to standard output; standard error has only lintian's own
  # remarks (that it runs as root, say).
  said=$(lintian --fail-on none "$work/logcycle_${version}_amd64.deb" 2>"$work/lintian.err") ||
    fail "lintian failed: $(cat "$work/lintian.err")"
  [ -z "$said" ] || fail "lintian says: $said"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
