#!/usr/bin/env bash
# The install folder and the Debian package, as a new site would get them:
#   1. cmake --install lays out one folder (gateway only, examples, no live settings);
#   2. an install over a folder with a site's own settings keeps them;
#   3. the unit passes systemd-analyze verify against that folder;
#   4. scripts/package builds the .deb; dpkg -x into a throw-away root shows the
#      layout; its control data: dependencies, user creation, no start/enable.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC=$1
BUILD=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_file() { [ -e "$1" ] || fail "missing $1"; }

# 1. The folder.
DIR=$WORK/folder
cmake --install "$BUILD" --prefix "$DIR" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "cmake --install"; }
for f in pass-gateway auto.jpg icons/auto.jpg icons/truck.jpg icons/trailer.jpg pass-gateway.ini.example \
  additional_fields.xml.example pass-gateway.service README.md; do
  check_file "$DIR/$f"
done
[ -x "$DIR/pass-gateway" ] || fail "pass-gateway not executable"
for f in pass-gateway.ini additional_fields.xml skud-standin logs data in; do
  [ ! -e "$DIR/$f" ] || fail "$f must not be installed"
done
ls "$DIR" | grep -q _test && fail "a test binary was installed"

# Every key of the README's settings table is in the example, with its section.
readme_keys=$(sed -n '/^## Settings reference/,/^## /p' "$SRC/README.md" | awk -F'|' 'NF > 5 && $2 !~ /Section|---/ {
  gsub(/ /, "", $2); n = split($3, k, ","); for (i = 1; i <= n; i++) { gsub(/ /, "", k[i]); print $2 "/" k[i] } }')
[ -n "$readme_keys" ] || fail "no keys read from the README's table"
for sk in $readme_keys; do
  section=${sk%%/*}
  key=${sk#*/}
  awk -v s="[$section]" -v k="$key" '$0 == s { in_s = 1; next } /^\[/ { in_s = 0 } in_s && $0 ~ "^;?" k "=" { found = 1 }
    END { exit !found }' "$DIR/pass-gateway.ini.example" || fail "example lacks [$section] $key"
done

# 2. A site's own files survive a second install.
echo "[orion]" >"$DIR/pass-gateway.ini"
echo "<fields/>" >"$DIR/additional_fields.xml"
cmake --install "$BUILD" --prefix "$DIR" >/dev/null 2>&1 || fail "second cmake --install"
[ "$(cat "$DIR/pass-gateway.ini")" = "[orion]" ] || fail "pass-gateway.ini was overwritten"
[ "$(cat "$DIR/additional_fields.xml")" = "<fields/>" ] || fail "additional_fields.xml was overwritten"

# systemd-analyze verify --root=R loads the unit's dependencies (sysinit.target,
# network-online.target, ...) from R: a throw-away root gets systemd's own units.
give_systemd_units() {
  mkdir -p "$1/usr/lib/systemd"
  cp -a "$(readlink -f /lib/systemd/system)" "$1/usr/lib/systemd/system" 2>/dev/null \
    || fail "no systemd units in /lib/systemd/system to verify against (is the systemd package installed?)"
}

# 3. The unit, against a root holding the installed folder at its real place.
ROOT=$WORK/unitroot
mkdir -p "$ROOT/opt" "$ROOT/etc/systemd/system"
give_systemd_units "$ROOT"
cp -a "$DIR" "$ROOT/opt/pass-gateway"
cp "$SRC/packaging/pass-gateway.service" "$ROOT/etc/systemd/system/"
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is missing (scripts/install-deps installs systemd)"
elif ! systemd-analyze verify --root="$ROOT" "$ROOT/etc/systemd/system/pass-gateway.service" >"$WORK/verify.log" 2>&1; then
  cat "$WORK/verify.log"
  fail "systemd-analyze verify"
elif [ -s "$WORK/verify.log" ]; then
  cat "$WORK/verify.log"
  fail "systemd-analyze verify printed warnings"
else
  echo "systemd-analyze verify: clean"
fi

# 4. The package.
deb=${PG_DEB:-}
if [ -z "$deb" ]; then
  BUILD_DIR="$BUILD/package-build" PG_SKIP_DEPS=1 "$SRC/scripts/package" >"$WORK/package.log" 2>&1 \
    || { tail -30 "$WORK/package.log"; fail "scripts/package"; }
  deb=$(ls "$BUILD"/package-build/pass-gateway_*.deb 2>/dev/null | head -1)
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  fail "no package built"
else
  PKG=$WORK/pkgroot
  dpkg -x "$deb" "$PKG" || fail "dpkg -x"
  for f in pass-gateway auto.jpg icons/auto.jpg pass-gateway.ini.example additional_fields.xml.example \
    pass-gateway.service; do
    check_file "$PKG/opt/pass-gateway/$f"
  done
  check_file "$PKG/lib/systemd/system/pass-gateway.service"
  for f in pass-gateway.ini additional_fields.xml skud-standin; do
    [ ! -e "$PKG/opt/pass-gateway/$f" ] || fail "package ships $f"
  done
  find "$PKG" -name '*_test' | grep -q . && fail "package ships a test binary"
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "Depends: $depends"
  for d in qt6-translations-l10n libqt6widgets6 libcurl4 libgmime-3.0 libpugixml adduser; do
    grep -q "$d" <<<"$depends" || fail "Depends lacks $d"
  done
  CTRL=$WORK/control
  dpkg-deb -e "$deb" "$CTRL" || fail "dpkg-deb -e"
  grep -q "adduser --system" "$CTRL/postinst" || fail "postinst creates no system user"
  if grep -Eq "systemctl +(enable|start|restart)|deb-systemd-invoke|invoke-rc.d" "$CTRL"/*inst "$CTRL"/*rm 2>/dev/null; then
    fail "the package starts or enables the service"
  fi
  # The unit in the package verifies against the package's own root.
  if command -v systemd-analyze >/dev/null; then
    give_systemd_units "$PKG"
    systemd-analyze verify --root="$PKG" "$PKG/lib/systemd/system/pass-gateway.service" >"$WORK/verify2.log" 2>&1 \
      && [ ! -s "$WORK/verify2.log" ] || { cat "$WORK/verify2.log"; fail "systemd-analyze verify of the packaged unit"; }
  fi
fi

[ "$failures" -eq 0 ] && echo "package test: all checks passed"
exit $((failures > 0))
