#!/usr/bin/env bash
# The Debian package made by cpack from this build tree (the install rules and
# CPack settings of scripts/package.sh, so the same contents): its file list,
# control fields, desktop entry and metainfo, lintian, and the programs run
# from the unpacked tree.
# Arguments: BUILD_DIR VERSION SCRATCH_DIR EXPECTED_CONTENTS
set -euo pipefail
build=$1 version=$2 scratch=$3 expected=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$scratch/out/korvane_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$scratch/out")"

# Contents: exactly the expected files, owned by root, programs executable.
dpkg-deb -c "$deb" >"$scratch/contents"
grep -v '^d' "$scratch/contents" | awk '{print $6}' | sort >"$scratch/files"
sort "$expected" | diff -u - "$scratch/files" || fail "package contents differ from $expected"
awk '$2 != "root/root" {print}' "$scratch/contents" | grep . && fail "files not owned by root"
grep -v '^d' "$scratch/contents" | grep ' ./usr/bin/' | grep -v '^-rwxr-xr-x' && fail "programs not 0755"
grep -v '^d' "$scratch/contents" | grep -v ' ./usr/bin/' | grep -v '^-rw-r--r--' && fail "data files not 0644"
grep '^d' "$scratch/contents" | grep -v '^drwxr-xr-x' && fail "folders not 0755"

# Control: the project's version, libraries found by dpkg-shlibdeps, the udev reload.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt5widgets5 libqcustomplot2.1 libusb-1.0-0 libfftw3-single3 libhdf5-103-1; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $depends == *"python3-numpy"* && $depends == *"python3 (<< 3.12)"* ]] || fail "Depends lacks the module's: $depends"
dpkg-deb -I "$deb" postinst | grep -q 'udevadm control --reload-rules' || fail "postinst does not reload udev"

root=$scratch/root
dpkg -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/org.korvane.Korvane.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.korvane.Korvane.metainfo.xml" || fail "metainfo"
grep -q "^TryExec=korvane$" "$root/usr/share/applications/org.korvane.Korvane.desktop" || fail "TryExec"
grep -q 'TAG+="uaccess"' "$root/usr/lib/udev/rules.d/60-korvane-usbtmc.rules" || fail "udev rule without uaccess"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.korvane.Korvane.metainfo.xml" ||
    fail "metainfo release is not $version"
zcat "$root/usr/share/doc/korvane/changelog.gz" | head -n 1 | grep -qF "korvane ($version)" || fail "changelog version"

lintian --fail-on error "$deb" >"$scratch/lintian" 2>&1 ||
    { cat "$scratch/lintian"; fail "lintian reports errors"; }

# The programs run from the unpacked tree: Debian's shared libraries, no RPATH
# into this build tree, resources from the unpacked share folder.
for p in korvane korvane-cli korvane-sim; do
    readelf -d "$root/usr/bin/$p" | grep -E 'RPATH|RUNPATH' && fail "$p has a library search path"
done
[ "$("$root/usr/bin/korvane-cli" --version)" = "korvane-cli $version" ] || fail "korvane-cli --version"
[ "$("$root/usr/bin/korvane-sim" --version)" = "korvane-sim $version" ] || fail "korvane-sim --version"
[ "$(PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c 'import korvane; print(korvane.__version__)')" = "$version" ] ||
    fail "the installed module does not import"
ldd "$root"/usr/lib/python3/dist-packages/korvane/_korvane.*.so | grep -q libQt5Widgets && fail "the module links Qt Widgets"
work=$scratch/work
mkdir -p "$work"
cd "$work"
"$root/usr/bin/korvane-sim" files files --points 1000 >/dev/null
"$root/usr/bin/korvane-cli" render files/3.0A-Fast-CH1CH2.csv plot.png --size 640x320
[ "$(head -c 8 plot.png | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "render wrote no PNG"

# The menu entry's command, run from / with a home folder of its own: Korvane
# reads the port.config of that home folder and prints the licence from the
# share folder beside its own folder (there is no res/ in either).
mkdir -p home
printf '[SOCKET]\n127.0.0.1:5025\n' >home/port.config
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/org.korvane.Korvane.desktop")
(cd / && HOME=$work/home PATH=$root/usr/bin:$PATH QT_QPA_PLATFORM=offscreen eval "$exec_line") \
    >banner.out 2>banner.err &
pid=$!
for _ in $(seq 300); do
    grep -q "^port.config found!$" banner.out && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
pkill -P "$pid" 2>/dev/null || true
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
show() { cat banner.out banner.err; fail "$*"; }
grep -q "^Korvane V$version$" banner.out || show "korvane printed no banner"
head -n 1 "$root/usr/share/korvane/res/license.txt" | grep -qxF "$(head -n 1 banner.out)" ||
    show "korvane did not print the installed licence"
grep -q "Cannot read the licence" banner.err && show "korvane did not find its licence"
grep -q "^port.config found!$" banner.out || show "the menu entry did not start korvane in the home folder"
echo "package $deb: contents, control, desktop entry, metainfo, lintian and programs pass"
