#!/usr/bin/env bash
# Makes the Debian package from the release preset and checks it the way a user's system meets
# it: the shipped desktop entry and metainfo validate, lintian finds nothing but the overrides
# the package explains, every program of the app directory is in it, it installs with apt, the
# installed Host runs from /usr/bin, and purging it leaves the file system as it was before.
# apt needs root (or sudo); whatever happens, the package is not left installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

package=oru-stream-host
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
apt_options=(-y -qq -o DPkg::Lock::Timeout=300)

fail() {
  echo "check-package: $*" >&2
  exit 1
}

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  fail "$package is installed already; this check installs and purges it, so remove it first"
fi

# Only what the package holds: the programs of the app directory and the desktop files.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset package
rm -f build/release/${package}_*.deb
cpack --preset deb >/dev/null
debs=(build/release/${package}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "${package}_${version}_amd64.deb" ] || fail "unexpected name $deb"
echo "check-package: made $deb"

work=$(mktemp -d)
installed=false
cleanup() {
  if $installed; then
    "${sudo[@]}" apt-get purge "${apt_options[@]}" "$package" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- What the package holds ---------------------------------------------------------------
dpkg-deb -x "$deb" "$work/root"
root=$work/root
desktop-file-validate "$root/usr/share/applications/$package.desktop"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
lintian --display-info --fail-on error,warning,info "$deb"
# Every screenshot the metainfo shows is one of docs/screenshots, as published.
screenshots=$(sed -n 's|.*<image[^>]*>.*/\([^/<]*\)</image>.*|\1|p' "$root"/usr/share/metainfo/*.metainfo.xml)
[ -n "$screenshots" ] || fail "the metainfo shows no screenshots"
for picture in $screenshots; do
  [ -f "docs/screenshots/$picture" ] || fail "the metainfo shows $picture, which docs/screenshots lacks"
done

[ "$(readlink -f "$root/usr/bin/$package")" = "$root/usr/lib/$package/$package" ] ||
  fail "/usr/bin/$package does not lead to the Host in /usr/lib/$package"
[ "$(readlink "$root/usr/lib/$package/scrcpy/adb")" = ../../../bin/adb ] ||
  fail "scrcpy/adb is not the link to the system's adb"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx adb ||
  fail "the package does not depend on adb"
[ "$(dpkg-deb -f "$deb" Recommends)" = "v4l2loopback-dkms, pkexec" ] ||
  fail "the package does not recommend v4l2loopback-dkms and pkexec"

# The app directory of the package is the build's, file for file (the Host, the streaming engine,
# adb, the notices ...): nothing forgotten by the install rules, and nothing else, not even the
# build files of app/, whose build folder the app directory is.
app_files() {
  find "$1" -name CMakeFiles -prune -o \( -type f -o -type l \) ! -name '*.a' \
    ! -name '*.cmake' -printf '%P\n' | sort
}
diff <(app_files build/release/app) <(app_files "$root/usr/lib/$package") ||
  fail "the package's app directory differs from the build's (< build, > package)"
[ -x "$root/usr/lib/$package/$package" ] || fail "no Host in the app directory"

# The menu entry names the icon the theme holds in every size (the sign-in entry the Host writes
# names the same one).
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$package.desktop")
[ "$icon" = "$package" ] || fail "the desktop entry names the icon '$icon'"
for size in 16 22 24 32 48 64 128 256 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "no $size px icon: $png"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon"

# ---- Installed, run, purged ------------------------------------------------------------------
# Everything that belongs to the system rather than to the package manager's own records.
snapshot() {
  find /usr /etc /opt /var/lib -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt \
    -o -path /var/lib/ucf \) -prune -o -print 2>/dev/null | sort
}
snapshot >"$work/before"

# Recommends left out: the virtual camera's kernel module would be built here by DKMS, which
# is neither what this check is about nor fast.
echo "check-package: installing"
installed=true
"${sudo[@]}" apt-get install "${apt_options[@]}" --no-install-recommends "./$deb" >/dev/null
dpkg-query -L "$package" | sort >"$work/files"
grep -qx "/usr/share/doc/$package/copyright" "$work/files" || fail "no copyright file installed"

home=$work/home
mkdir -p "$home"/{config,data,cache,runtime}
chmod 700 "$home/runtime"
status=0
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
  /usr/bin/$package --shutdown-for-update || status=$?
[ $status -eq 0 ] || fail "/usr/bin/$package --shutdown-for-update exited with $status"
sh tests/integration/in-private-network.sh /usr/bin/python3 -B tests/package/installed_host_window.py \
  "/usr/share/applications/$package.desktop"

echo "check-package: purging"
"${sudo[@]}" apt-get purge "${apt_options[@]}" "$package" >/dev/null
installed=false
snapshot >"$work/after"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    fail "purging left $path"
  fi
done <"$work/files"
diff "$work/before" "$work/after" || fail "the file system differs after the purge (< before, > after)"

echo "check-package: passed in $((SECONDS - started)) s"
