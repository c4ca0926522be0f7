#!/usr/bin/env bash
# The install folder and the Debian package, as a new site would get them:
#   1. cmake --install lays out one folder (gateway only, examples, no live settings);
#   2. an install over a folder with a site's own settings keeps them;
#   3. the unit passes systemd-analyze verify against that folder;
#   4. scripts/package builds the .deb; dpkg -x into a throw-away root shows the
#      layout (all root's, nothing writable but by root); its control data:
#      dependencies, user creation, no start/enable; the unit's security rating;
#   5. the maintainer scripts on that root (users, groups and systemctl are
#      stand-in commands that log their calls): install, upgrade, purge;
#   6. the version grows with a commit;
#   7. the stand-in's package pass-gateway-standin: its contents and unit, no
#      file of the gateway's, and both installed side by side by dpkg into a
#      throw-away root, where purging the gateway leaves the stand-in;
#   8. each package's description, maintainer, copyright, changelog and manual page;
#   9. the gateway's bash completion.
#  10. the gateway's package runs headless without Qt GUI libraries, the window has a package of its own.
#   package_test.sh SOURCE_DIR BUILD_DIR [PACKAGE_DIR]
# PACKAGE_DIR holds the packages scripts/package built; without it they are
# built into BUILD_DIR/package-build.
set -uo pipefail
SRC=$1
BUILD=$2
PACKAGES=${3:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_file() { [ -e "$1" ] || fail "missing $1"; }

# 1. The folder.
DIR=$WORK/folder
cmake --install "$BUILD" --prefix "$DIR" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "cmake --install"; }
for f in pass-gateway pass-gatewayd auto.jpg icons/auto.jpg icons/truck.jpg icons/trailer.jpg pass-gateway.ini.example \
  additional_fields.xml.example pass-gateway.service README.md docs/operations.md; do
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
if [ -z "$PACKAGES" ]; then
  PACKAGES=$BUILD/package-build
  BUILD_DIR="$PACKAGES" PG_SKIP_DEPS=1 "$SRC/scripts/package" >"$WORK/package.log" 2>&1 \
    || { tail -30 "$WORK/package.log"; fail "scripts/package"; }
fi
deb=$(ls "$PACKAGES"/pass-gateway_*.deb 2>/dev/null | head -1)
standin_deb=$(ls "$PACKAGES"/pass-gateway-standin_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  fail "no package built"
else
  PKG=$WORK/pkgroot
  dpkg -x "$deb" "$PKG" || fail "dpkg -x"
  for f in pass-gatewayd auto.jpg icons/auto.jpg pass-gateway.ini.example additional_fields.xml.example \
    pass-gateway.service; do
    check_file "$PKG/opt/pass-gateway/$f"
  done
  check_file "$PKG/lib/systemd/system/pass-gateway.service"
  for f in pass-gateway.ini additional_fields.xml skud-standin pass-gateway; do
    [ ! -e "$PKG/opt/pass-gateway/$f" ] || fail "package ships $f"
  done
  find "$PKG" -name '*_test' | grep -q . && fail "package ships a test binary"
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "Depends: $depends"
  for d in libqt6core6 libcurl4 libgmime-3.0 libpugixml libsqlite3 adduser; do
    grep -q "$d" <<<"$depends" || fail "Depends lacks $d"
  done
  # A server installs no Qt GUI, Widgets or translations: the headless program
  # needs none, and the unit runs it.
  for d in libqt6gui6 libqt6widgets6 qt6-translations-l10n; do
    grep -q "$d" <<<"$depends" && fail "Depends of the gateway names $d"
  done
  readelf -d "$PKG/opt/pass-gateway/pass-gatewayd" | grep -E "NEEDED.*Qt6(Gui|Widgets)" && fail "pass-gatewayd links Qt GUI"
  grep -qx "ExecStart=/opt/pass-gateway/pass-gatewayd --service" "$PKG/lib/systemd/system/pass-gateway.service" \
    || fail "the unit does not run pass-gatewayd --service"
  # The window's package: the window program alone, on top of the gateway of the same version.
  gui_deb=$(ls "$PACKAGES"/pass-gateway-gui_*.deb 2>/dev/null | head -1)
  if [ -z "$gui_deb" ]; then
    fail "no package pass-gateway-gui"
  else
    gdepends=$(dpkg-deb --field "$gui_deb" Depends)
    echo "pass-gateway-gui Depends: $gdepends"
    for d in libqt6widgets6 libqt6gui6 qt6-translations-l10n "pass-gateway (= $(dpkg-deb --field "$deb" Version))"; do
      grep -qF "$d" <<<"$gdepends" || fail "pass-gateway-gui Depends lacks $d"
    done
    dpkg-deb -c "$gui_deb" | awk '{print $6}' | grep -v '/$' >"$WORK/gui-files.txt"
    grep -qx "./opt/pass-gateway/pass-gateway" "$WORK/gui-files.txt" || fail "pass-gateway-gui lacks the window program"
    grep -v "^./usr/share/doc/pass-gateway-gui/" "$WORK/gui-files.txt" | grep -vx "./opt/pass-gateway/pass-gateway" \
      && fail "pass-gateway-gui ships more than the window program"
  fi
  # Every file and folder the package ships is root's and writable by root only.
  dpkg-deb -c "$deb" >"$WORK/contents.txt" || fail "dpkg-deb -c"
  awk '$2 != "root/root" || substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' "$WORK/contents.txt" >"$WORK/bad.txt"
  [ ! -s "$WORK/bad.txt" ] || { cat "$WORK/bad.txt"; fail "package ships files not root's or writable by others"; }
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
    rating=$(systemd-analyze security --offline=yes --root="$PKG" /lib/systemd/system/pass-gateway.service 2>&1 \
      | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security: ${rating:-none}"
    awk -v r="${rating:-99}" 'BEGIN { exit !(r <= 2.5) }' || fail "security exposure ${rating:-unknown} above 2.5"
  fi

  # 5. The maintainer scripts on the unpacked root. Stand-ins for the commands
  # that touch the real system's users and units log their calls instead.
  STUB=$WORK/stub
  CALLS=$WORK/calls.log
  mkdir -p "$STUB"
  : >"$CALLS"
  : >"$WORK/all.log"
  for c in adduser addgroup deluser delgroup chown systemctl; do
    printf '#!/bin/sh\necho "%s $*" | tee -a "%s" >>"%s"\n' "$c" "$WORK/all.log" "$CALLS" >"$STUB/$c"
  done
  # getent knows the user and groups once adduser/addgroup were called.
  printf '#!/bin/sh\ngrep -q "^add.* $2\\$" "%s"\n' "$WORK/all.log" >"$STUB/getent"
  chmod +x "$STUB"/*
  D=$PKG/opt/pass-gateway
  run_script() { DPKG_ROOT=$PKG PATH="$STUB:$PATH" sh "$CTRL/$1" "${@:2}" 2>>"$WORK/scripts.err"; }
  mode() { stat -c %a "$1" 2>/dev/null; }

  run_script postinst configure || fail "postinst configure"
  grep -q "^adduser --system --group .* pass-gateway$" "$CALLS" || fail "postinst made no user pass-gateway"
  grep -q "^addgroup --system pass-gateway-upload$" "$CALLS" || fail "postinst made no group pass-gateway-upload"
  [ "$(mode "$D")" = 755 ] || fail "install folder mode $(mode "$D"), not 755"
  grep -q "^chown root:root $D$" "$CALLS" || fail "install folder not given to root"
  [ "$(mode "$D/pass-gateway.ini")" = 640 ] || fail "settings mode $(mode "$D/pass-gateway.ini"), not 640"
  grep -q "^chown -h root:pass-gateway $D/pass-gateway.ini$" "$CALLS" || fail "settings not root:pass-gateway"
  [ "$(mode "$D/in")" = 2770 ] || fail "inbox mode $(mode "$D/in"), not 2770"
  grep -q "^chown -h pass-gateway:pass-gateway-upload $D/in$" "$CALLS" || fail "inbox not group pass-gateway-upload"
  for d in failed data logs state; do
    [ "$(mode "$D/$d")" = 750 ] || fail "$d mode $(mode "$D/$d"), not 750"
    grep -q "^chown -h pass-gateway:pass-gateway $D/$d$" "$CALLS" || fail "$d not the service user's"
  done
  # The unit may write exactly the working folders.
  rw=$(sed -n 's/^ReadWritePaths=//p' "$PKG/lib/systemd/system/pass-gateway.service")
  [ "$rw" = "/opt/pass-gateway/in /opt/pass-gateway/failed /opt/pass-gateway/data /opt/pass-gateway/logs /opt/pass-gateway/state" ] \
    || fail "ReadWritePaths=$rw"
  grep -q "^SupplementaryGroups=pass-gateway-upload$" "$PKG/lib/systemd/system/pass-gateway.service" \
    || fail "the service cannot read uploads"

  # An upgrade keeps the site's files and restarts nothing by itself here (no systemd).
  echo "[orion]" >"$D/pass-gateway.ini"
  echo "<fields/>" >"$D/additional_fields.xml"
  echo "<zayavka/>" >"$D/in/waiting.xml"
  echo "log" >"$D/logs/old.log"
  : >"$CALLS"
  run_script prerm upgrade 0.1.1 || fail "prerm upgrade"
  run_script postinst configure 0.1 || fail "postinst configure (upgrade)"
  [ "$(cat "$D/pass-gateway.ini")" = "[orion]" ] || fail "upgrade replaced the settings"
  [ -f "$D/in/waiting.xml" ] && [ -f "$D/logs/old.log" ] || fail "upgrade lost the inbox or the logs"
  [ "$(mode "$D/additional_fields.xml")" = 640 ] || fail "additional_fields.xml mode $(mode "$D/additional_fields.xml")"
  grep -q "^chown -h root:pass-gateway $D/additional_fields.xml$" "$CALLS" || fail "additional_fields.xml not root:pass-gateway"
  grep -q "^adduser\|^addgroup" "$CALLS" && fail "upgrade made the user again"

  # An upgrade over names planted by the service user while it owned the
  # folder: links (to a root-only folder and file, or to nothing) and names of
  # the wrong kind are left as they are, their targets unchanged, and named.
  mkdir -m 700 "$WORK/root-folder"
  echo secret >"$WORK/root-only.ini"
  chmod 600 "$WORK/root-only.ini"
  for n in state data pass-gateway.ini additional_fields.xml; do
    mv "$D/$n" "$WORK/$n.kept"
  done
  for planted in "link to a file" "link to nothing" "wrong kind"; do
    case $planted in
      link*)
        names="state pass-gateway.ini"
        ln -s "$WORK/root-folder" "$D/state"
        ln -s "$WORK/$([ "$planted" = "link to a file" ] && echo root-only || echo nowhere).ini" "$D/pass-gateway.ini"
        cp -pr "$WORK/data.kept" "$D/data"
        cp -p "$WORK/additional_fields.xml.kept" "$D/additional_fields.xml"
        ;;
      *)
        names="data additional_fields.xml"
        cp -pr "$WORK/state.kept" "$D/state"
        cp -p "$WORK/pass-gateway.ini.kept" "$D/pass-gateway.ini"
        : >"$D/data"
        mkdir "$D/additional_fields.xml"
        ;;
    esac
    : >"$CALLS"
    : >"$WORK/scripts.err"
    run_script postinst configure 0.1 || fail "postinst configure over a $planted"
    for n in $names; do
      grep -q "^chown .*$D/$n$" "$CALLS" && fail "postinst changed the owner of $n, a $planted"
      grep -q "$D/$n" "$WORK/scripts.err" || { cat "$WORK/scripts.err"; fail "postinst did not name $n, a $planted"; }
    done
    if [ "$planted" = "wrong kind" ]; then
      [ -f "$D/data" ] && [ -d "$D/additional_fields.xml" ] || fail "postinst replaced a $planted"
    else
      [ -L "$D/state" ] && [ -L "$D/pass-gateway.ini" ] || fail "postinst replaced a $planted"
    fi
    grep -q "root-folder\|root-only\|nowhere" "$CALLS" && fail "postinst followed a $planted"
    [ "$(mode "$WORK/root-folder")" = 700 ] || fail "link target folder mode $(mode "$WORK/root-folder")"
    [ "$(mode "$WORK/root-only.ini")" = 600 ] && [ "$(cat "$WORK/root-only.ini")" = secret ] \
      || fail "link target file changed: mode $(mode "$WORK/root-only.ini")"
    [ ! -e "$WORK/nowhere.ini" ] || fail "postinst wrote the settings through a dangling link"
    [ "$(mode "$D/logs")" = 750 ] && [ "$(mode "$D/in")" = 2770 ] || fail "a $planted stopped the other folders"
    rm -rf "$D/state" "$D/data" "$D/pass-gateway.ini" "$D/additional_fields.xml"
  done
  for n in state data pass-gateway.ini additional_fields.xml; do
    mv "$WORK/$n.kept" "$D/$n"
  done

  # Purge: settings, logs, data, user and groups go; a waiting request stays, named.
  : >"$D/in/.pass-gateway.lock"
  mkdir -p "$D/failed/sub"
  : >"$CALLS"
  : >"$WORK/scripts.err"
  run_script prerm remove || fail "prerm remove"
  run_script postrm remove || fail "postrm remove"
  [ -f "$D/pass-gateway.ini" ] && [ -f "$D/logs/old.log" ] || fail "remove took settings or logs"
  run_script postrm purge || fail "postrm purge"
  for f in pass-gateway.ini additional_fields.xml logs data state failed; do
    [ ! -e "$D/$f" ] || fail "purge left $f"
  done
  [ -f "$D/in/waiting.xml" ] || fail "purge removed a waiting request"
  grep -q "$D/in" "$WORK/scripts.err" || { cat "$WORK/scripts.err"; fail "purge did not say where requests wait"; }
  grep -q "^deluser --system pass-gateway$" "$CALLS" || fail "purge left the user"
  for g in pass-gateway pass-gateway-upload; do
    grep -q "^delgroup --system $g$" "$CALLS" || fail "purge left the group $g"
  done

  # A purge with only the gateway's inbox lock left removes the inbox; a link
  # in place of a folder is left, its target unchanged.
  rm "$D/in/waiting.xml"
  : >"$D/in/.pass-gateway.lock"
  mkdir -m 755 "$WORK/elsewhere"
  : >"$WORK/elsewhere/file"
  ln -s "$WORK/elsewhere" "$D/failed"
  : >"$CALLS"
  : >"$WORK/scripts.err"
  run_script postrm purge || fail "postrm purge with the lock only"
  [ ! -e "$D/in" ] || fail "purge kept the inbox for its lock file"
  grep -q "were kept" "$WORK/scripts.err" && { cat "$WORK/scripts.err"; fail "purge said files were kept"; }
  [ -L "$D/failed" ] && [ -f "$WORK/elsewhere/file" ] && [ "$(mode "$WORK/elsewhere")" = 755 ] \
    || fail "purge followed the link in place of failed"
  grep -q "elsewhere" "$CALLS" && fail "purge changed the owner through a link"
  grep -q "$D/failed" "$WORK/scripts.err" || { cat "$WORK/scripts.err"; fail "purge did not name the link"; }
  rm "$D/failed"
fi

# 6. A commit makes a greater version.
if command -v git >/dev/null && git -C "$SRC" rev-parse HEAD >/dev/null 2>&1; then
  CLONE=$WORK/clone
  git clone -q --no-hardlinks "$SRC" "$CLONE" 2>/dev/null || fail "git clone"
  v1=$(cmake -DPG_SOURCE_DIR="$CLONE" -P "$CLONE/cmake/version.cmake" 2>&1)
  git -C "$CLONE" -c user.name=t -c user.email=t@localhost commit -q --allow-empty -m next || fail "git commit"
  v2=$(cmake -DPG_SOURCE_DIR="$CLONE" -P "$CLONE/cmake/version.cmake" 2>&1)
  echo "versions: $v1 -> $v2"
  dpkg --compare-versions "$v2" gt "$v1" || fail "version $v2 after a commit is not above $v1"
  dpkg --compare-versions "$v1" gt 0.1 || fail "version $v1 is not above the first package's 0.1"
  if [ -n "${deb:-}" ] && [ -f "$deb" ]; then
    pv=$(dpkg-deb --field "$deb" Version)
    [[ "$pv" =~ ^[0-9.]+\.[0-9]+$ ]] || fail "package version $pv"
  fi
fi

# 7. The stand-in's package, on its own and beside the gateway's.
if [ -z "$standin_deb" ] || [ ! -f "$standin_deb" ]; then
  fail "no stand-in package built"
elif [ -n "${deb:-}" ] && [ -f "$deb" ]; then
  [ "$(dpkg-deb --field "$standin_deb" Package)" = pass-gateway-standin ] || fail "stand-in package name"
  [ "$(dpkg-deb --field "$standin_deb" Version)" = "$(dpkg-deb --field "$deb" Version)" ] \
    || fail "the two packages of one build differ in version"
  sdepends=$(dpkg-deb --field "$standin_deb" Depends)
  echo "stand-in Depends: $sdepends"
  for d in libqt6core6 libsqlite3 libpugixml; do
    grep -q "$d" <<<"$sdepends" || fail "stand-in Depends lacks $d"
  done
  grep -Eq "(^|, )pass-gateway( |,|$)" <<<"$sdepends" && fail "the stand-in depends on the gateway"
  SPKG=$WORK/standinroot
  dpkg -x "$standin_deb" "$SPKG" || fail "dpkg -x of the stand-in"
  [ -x "$SPKG/opt/pass-gateway-standin/skud-standin" ] || fail "stand-in package lacks skud-standin"
  for f in "$SRC"/samples/requests/*.xml; do
    check_file "$SPKG/opt/pass-gateway-standin/samples/requests/${f##*/}"
  done
  sunit=$SPKG/lib/systemd/system/pass-gateway-standin.service
  check_file "$sunit"
  dpkg-deb -c "$standin_deb" >"$WORK/standin-contents.txt" || fail "dpkg-deb -c of the stand-in"
  awk '$2 != "root/root" || substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' "$WORK/standin-contents.txt" \
    >"$WORK/bad.txt"
  [ ! -s "$WORK/bad.txt" ] || { cat "$WORK/bad.txt"; fail "stand-in package ships files not root's or writable by others"; }
  # Folders may be shared; no file is in both packages.
  files_of() { awk '$1 !~ /^d/ { print $6 }' "$1" | sort; }
  shared=$(comm -12 <(files_of "$WORK/contents.txt") <(files_of "$WORK/standin-contents.txt"))
  [ -z "$shared" ] || fail "files in both packages: $shared"
  grep -q " \./opt/pass-gateway/$" "$WORK/standin-contents.txt" && fail "the stand-in package claims /opt/pass-gateway"
  # The unit serves the custom fields the shipped additional_fields.xml example writes.
  fields=$(grep -o '<id>[^<]*</id>' "$SRC/samples/additional_fields.xml" | sed 's/<id>//; s/<\/id>//' | paste -sd, -)
  grep -q "^ExecStart=/opt/pass-gateway-standin/skud-standin .*--custom-fields \"$fields\"$" "$sunit" \
    || fail "stand-in unit's ExecStart does not serve the fields $fields"
  if command -v systemd-analyze >/dev/null; then
    give_systemd_units "$SPKG"
    systemd-analyze verify --root="$SPKG" "$sunit" >"$WORK/verify3.log" 2>&1 && [ ! -s "$WORK/verify3.log" ] \
      || { cat "$WORK/verify3.log"; fail "systemd-analyze verify of the stand-in unit"; }
    srating=$(systemd-analyze security --offline=yes --root="$SPKG" /lib/systemd/system/pass-gateway-standin.service \
      2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security of the stand-in: ${srating:-none}"
    awk -v r="${srating:-99}" 'BEGIN { exit !(r <= 2.5) }' || fail "stand-in exposure ${srating:-unknown} above 2.5"
  fi

  # dpkg itself installs both into one throw-away root (it refuses a file two
  # packages claim), and purging the gateway leaves the stand-in.
  DR=$WORK/dpkgroot
  mkdir -p "$DR/var/lib/dpkg/info" "$DR/var/lib/dpkg/updates" "$DR/var/lib/dpkg/triggers"
  : >"$DR/var/lib/dpkg/status"
  : >"$DR/var/lib/dpkg/available"
  : >"$WORK/all.log"
  dpkg_root() {
    PATH="$STUB:$PATH" dpkg --root="$DR" --force-script-chrootless --force-depends --force-not-root "$@" \
      >>"$WORK/dpkg.log" 2>&1
  }
  status_of() { dpkg-query --root="$DR" -W -f '${Status}' "$1" 2>/dev/null; }
  dpkg_root -i "$deb" "$standin_deb" || { cat "$WORK/dpkg.log"; fail "dpkg -i of both packages"; }
  for p in pass-gateway pass-gateway-standin; do
    [ "$(status_of $p)" = "install ok installed" ] || fail "$p not installed beside the other: $(status_of $p)"
  done
  [ "$(dpkg-query --root="$DR" -S /opt/pass-gateway-standin/skud-standin 2>/dev/null)" \
    = "pass-gateway-standin: /opt/pass-gateway-standin/skud-standin" ] || fail "skud-standin not the stand-in's"
  dpkg_root --purge pass-gateway || { cat "$WORK/dpkg.log"; fail "dpkg --purge pass-gateway"; }
  [ "$(status_of pass-gateway-standin)" = "install ok installed" ] && [ -x "$DR/opt/pass-gateway-standin/skud-standin" ] \
    && [ -f "$DR/lib/systemd/system/pass-gateway-standin.service" ] || fail "purging the gateway touched the stand-in"
  [ ! -e "$DR/opt/pass-gateway" ] || fail "purge of the gateway left /opt/pass-gateway"
  mkdir -p "$DR/var/lib/private/pass-gateway-standin"
  : >"$DR/var/lib/private/pass-gateway-standin/standin.db"
  dpkg_root --purge pass-gateway-standin || { cat "$WORK/dpkg.log"; fail "dpkg --purge pass-gateway-standin"; }
  [ ! -e "$DR/opt/pass-gateway-standin" ] && [ ! -e "$DR/var/lib/private/pass-gateway-standin" ] \
    || fail "purge of the stand-in left its files or database"
fi

# 8. Each package's own metadata and documents: description, maintainer,
# copyright, a changelog of the package's version, and its manual page, which
# renders without a warning.
for pkg in "${deb:-}" "$standin_deb"; do
  [ -n "$pkg" ] && [ -f "$pkg" ] || continue
  name=$(dpkg-deb --field "$pkg" Package)
  case $name in
    pass-gateway) summary="Gateway registering visitors" page=usr/share/man/man8/pass-gateway.8.gz ;;
    *) summary="Stand-in access-control server" page=usr/share/man/man1/skud-standin.1.gz ;;
  esac
  description=$(dpkg-deb --field "$pkg" Description)
  [[ "$description" == "$summary"* ]] || fail "$name: description begins \"${description%%$'\n'*}\""
  [ "$(grep -c . <<<"$description")" -gt 1 ] || fail "$name: no long description"
  maintainer=$(dpkg-deb --field "$pkg" Maintainer)
  [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] && [[ "$maintainer" != *root@localhost* ]] \
    || fail "$name: maintainer \"$maintainer\""
  UNPACKED=$WORK/meta-$name
  dpkg -x "$pkg" "$UNPACKED" || fail "dpkg -x $name"
  doc=$UNPACKED/usr/share/doc/$name
  grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright" \
    || fail "$name: no machine-readable copyright file"
  if zcat "$doc/changelog.Debian.gz" >"$WORK/changelog" 2>/dev/null; then
    [ "$(dpkg-parsechangelog -l "$WORK/changelog" -S Version)" = "$(dpkg-deb --field "$pkg" Version)" ] \
      || fail "$name: changelog version differs from the package's"
    [ "$(dpkg-parsechangelog -l "$WORK/changelog" -S Maintainer)" = "$maintainer" ] || fail "$name: changelog maintainer"
  else
    fail "$name: no changelog.Debian.gz"
  fi
  if [ -f "$UNPACKED/$page" ]; then
    warnings=$(zcat "$UNPACKED/$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$name: manual page warnings: $warnings"
    MANWIDTH=80 man -l "$UNPACKED/$page" 2>"$WORK/man.err" | grep -q "^EXIT STATUS" || fail "$name: man -l shows no EXIT STATUS"
    [ ! -s "$WORK/man.err" ] || { cat "$WORK/man.err"; fail "$name: man -l printed warnings"; }
  else
    fail "$name: no manual page $page"
  fi
done

# 9. Bash completion: shipped where bash-completion loads it, and offering
# exactly the options --help lists; --journal's options once each.
if [ -n "${deb:-}" ] && [ -f "$deb" ]; then
  completion=$WORK/meta-pass-gateway/usr/share/bash-completion/completions/pass-gateway
  if [ -f "$completion" ]; then
    complete_words() {
      bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pass_gateway; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$completion" "$@" | sort | paste -sd' '
    }
    helped=$(env -u DISPLAY -u WAYLAND_DISPLAY "$WORK/meta-pass-gateway/opt/pass-gateway/pass-gatewayd" --help \
      | sed -n 's/^  \(-h, \)\{0,1\}\(--[a-z-]*\).*/\2/p' | sort -u | paste -sd' ')
    [ -n "$helped" ] && [ "$(complete_words pass-gateway '')" = "$helped" ] \
      || fail "completion offers \"$(complete_words pass-gateway '')\", --help lists \"$helped\""
    [ "$(complete_words /opt/pass-gateway/pass-gatewayd --journal --failed --)" = "--since --waiting" ] \
      || fail "completion after --journal --failed: $(complete_words pass-gateway --journal --failed --)"
    (cd "$SRC/samples/requests" && [ "$(complete_words pass-gateway --check c)" = "crew_change_foreign.xml customs_special_vehicle.xml" ]) \
      || fail "completion after --check offers no request files"
  else
    fail "no bash completion in the package"
  fi
fi

[ "$failures" -eq 0 ] && echo "package test: all checks passed"
exit $((failures > 0))
