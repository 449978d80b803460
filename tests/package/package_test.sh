#!/usr/bin/env bash
# The Debian package that users install: made by scripts/package.sh (Release,
# Debian's hardening flags) in build-package/ (or the folder given as $1), then
# checked: its file list, control fields, the flags in its programs, desktop
# entry and metainfo, lintian, and the programs and the Python module run from
# the unpacked package as they would run installed, with no build tree in reach.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mkdir -p "${1:-$source_dir/build-package}" && cd "${1:-$source_dir/build-package}" && pwd)
expected=$source_dir/tests/package/contents.txt
scratch=$dir/check
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"

rm -rf "$scratch"
mkdir -p "$scratch"
"$source_dir/scripts/package.sh" "$dir" >"$scratch/package.log" 2>&1 ||
    { cat "$scratch/package.log"; fail "scripts/package.sh"; }
deb=$(tail -n 1 "$scratch/package.log")
[ "$deb" = "$dir/korvane_${version}_amd64.deb" ] || fail "scripts/package.sh made $deb"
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
# Session files open with Korvane: their type is installed, and the menu entry takes a file of it.
grep -q "^MimeType=application/x-korvane-session;$" "$root/usr/share/applications/org.korvane.Korvane.desktop" ||
    fail "MimeType"
grep -q "^Exec=.* %f$" "$root/usr/share/applications/org.korvane.Korvane.desktop" || fail "Exec takes no file"
mime=$scratch/mime
mkdir -p "$mime/packages"
cp "$root/usr/share/mime/packages/org.korvane.Korvane.xml" "$mime/packages/"
update-mime-database "$mime" >/dev/null 2>&1 || fail "update-mime-database refused the session type"
grep -q "^[0-9]*:application/x-korvane-session:\*\.korvane$" "$mime/globs2" || fail "*.korvane is not a session"
grep -q 'TAG+="uaccess"' "$root/usr/lib/udev/rules.d/60-korvane-usbtmc.rules" || fail "udev rule without uaccess"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.korvane.Korvane.metainfo.xml" ||
    fail "metainfo release is not $version"
zcat "$root/usr/share/doc/korvane/changelog.gz" | head -n 1 | grep -qF "korvane ($version)" || fail "changelog version"

# scripts/package.sh ran lintian (errors fail it); of its warnings, these say
# that a library links nothing, as an empty module did.
grep -E '^[EW]: .*shared-library-lacks-prerequisites' "$scratch/package.log" &&
    fail "lintian: see above"

# Debian's hardening flags reached every program and the module: full RELRO,
# position-independent programs, the stack protector.
# (Whole outputs are read first: grep -q would stop reading early and fail the pipe.)
for f in "$root"/usr/bin/* "$root"/usr/lib/python3/dist-packages/korvane/_*.so; do
    elf=$(readelf -hldsW --dyn-syms "$f")
    grep -q GNU_RELRO <<<"$elf" || fail "$f without RELRO"
    grep -q 'FLAGS_1.* NOW' <<<"$elf" || fail "$f without -z now"
    grep -q __stack_chk_fail <<<"$elf" || fail "$f without the stack protector"
    [[ $f == */korvane/_*.so ]] || grep -q 'Type: *DYN ' <<<"$elf" || fail "$f is not position-independent"
done

# The programs run from the unpacked tree: Debian's shared libraries, no RPATH
# into this build tree, resources from the unpacked share folder.
for p in korvane korvane-cli korvane-sim; do
    readelf -d "$root/usr/bin/$p" | grep -E 'RPATH|RUNPATH' && fail "$p has a library search path"
done
[ "$("$root/usr/bin/korvane-cli" --version)" = "korvane-cli $version" ] || fail "korvane-cli --version"
[ "$("$root/usr/bin/korvane-sim" --version)" = "korvane-sim $version" ] || fail "korvane-sim --version"
ldd "$root"/usr/lib/python3/dist-packages/korvane/_korvane.*.so | grep -q libQt5Widgets && fail "the module links Qt Widgets"
work=$scratch/work
mkdir -p "$work"
cd "$work"
"$root/usr/bin/korvane-sim" files files --points 1000 >/dev/null
"$root/usr/bin/korvane-cli" render files/3.0A-Fast-CH1CH2.csv plot.png --size 640x320
[ "$(head -c 8 plot.png | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "render wrote no PNG"

# The packaged simulator, captured from by the packaged korvane-cli and by the
# module under Debian's own interpreter, with nothing but the unpacked package
# on its path (no build tree, no user site folder). Both captures hold the same samples.
"$root/usr/bin/korvane-sim" --port 0 --points 50000 --bits 12 >sim.out &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^port ' sim.out && break; sleep 0.1; done
resource="TCPIP0::127.0.0.1::$(awk '/^port /{print $2}' sim.out)::SOCKET"
"$root/usr/bin/korvane-cli" capture "$resource" --channels 1,3 --h5 cli.h5 --csv cli.csv >cli.out ||
    fail "korvane-cli capture from the packaged korvane-sim"
env -u PYTHONHOME PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -s - "$root" "$resource" "$version" <<'PY' ||
import sys
import numpy as np
import korvane
root, resource, version = sys.argv[1:]
assert korvane.__version__ == version, korvane.__version__
assert korvane.__file__.startswith(root + "/usr/lib/python3/dist-packages/"), korvane.__file__
assert korvane._korvane.__file__.startswith(root + "/"), korvane._korvane.__file__
with korvane.open(resource) as scope:
    rec = scope.capture(channels=(1, 3))
cli = korvane.load("cli.h5")
assert rec.channels == cli.channels == ("CH1", "CH3"), (rec.channels, cli.channels)
for name in rec.channels:
    assert len(rec[name].codes) == 50000, len(rec[name].codes)
    np.testing.assert_array_equal(rec[name].codes, cli[name].codes)
assert len(korvane.load("cli.csv")["CH3"].codes) == 50000
PY
    fail "the packaged module did not capture as korvane-cli did"
kill $sim
wait $sim 2>/dev/null || true
trap - EXIT

# The menu entry's command, run from / with a home folder of its own: Korvane
# reads the port.config of that home folder and prints the licence from the
# share folder beside its own folder (there is no res/ in either).
mkdir -p home
printf '[SOCKET]\n127.0.0.1:5025\n' >home/port.config
# As a launcher reads it: the value's escapes undone, no file for %f.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/org.korvane.Korvane.desktop" |
    sed -e 's/\\\\/\\/g' -e 's/ %f$//')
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
