#!/usr/bin/env bash
# test_deb.sh SOURCE_DIR DEB_DIR CACHE_DIR
# The Debian package in a clean Debian root (debootstrap, minbase): apt-get
# installs it with its dependencies; vantra prints the golden bytes on the
# bundled day; python3 imports vantra; --help and the man pages work; the
# service's user, folders and unit are in place; installing it again keeps
# /etc/vantra and /var/lib/vantra; remove leaves only the configuration and
# the state, purge nothing of ours. DEB_DIR: where tools/build_deb.sh left
# the package; the root's tarball is kept in CACHE_DIR.
set -uo pipefail
source_dir=$1 deb_dir=$2 cache=$3
# shellcheck source=tests/readme/checks.sh
. "$source_dir/tests/readme/checks.sh"
[ "$(id -u)" = 0 ] || { echo "test_deb.sh: needs root (debootstrap, chroot)"; exit 77; }
deb=$(ls -t "$deb_dir"/vantra_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no $deb_dir/vantra_*.deb (tools/build_deb.sh builds it)"; exit 1; }

# The suite of this machine's Debian from the mirror apt already uses.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -m1 -v security)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)
seed=$cache/$suite-minbase.tar
if [ ! -f "$seed" ]; then
    command -v debootstrap >/dev/null || "$source_dir/tools/install_packages.sh" debootstrap
    mkdir -p "$cache"
    debootstrap --variant=minbase "$suite" "$scratch/seed" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
        { tail -20 "$scratch/debootstrap.log"; echo "FAIL: debootstrap $suite from $mirror"; exit 1; }
    tar -C "$scratch/seed" -cf "$seed.part" . && mv "$seed.part" "$seed"
    rm -rf "$scratch/seed"
fi

root=$scratch/root
mkdir -p "$root"
tar -C "$root" -xf "$seed" || { echo "FAIL: unpack $seed"; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" || { echo "FAIL: mount proc in $root"; exit 1; }
plant_pid=""
trap '[ -n "$plant_pid" ] && kill "$plant_pid" 2>/dev/null; umount "$root/proc"; rm -rf "$scratch"' EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"; }
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

in_root apt-get update -qq >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get update"; }
in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >"$scratch/apt.log" 2>&1 ||
    { tail -30 "$scratch/apt.log"; fail "apt-get install ./$name"; }

# The golden bytes on the bundled day, the elapsed times aside.
in_root sh -c 'cp -r /usr/share/doc/vantra/examples/passing-clouds /tmp/day && cd /tmp/day && vantra' \
    >"$scratch/console.txt" || fail "vantra on the bundled day: exit $?"
golden=$source_dir/tests/golden/passing-clouds
no_elapsed() { sed 's/\(Computation time in seconds:\).*/\1/' "$1"; }
cmp -s <(no_elapsed "$golden/console.txt") <(no_elapsed "$scratch/console.txt") ||
    fail "vantra's output differs from $golden/console.txt"
for f in vantra.dat sizes.dat; do
    cmp -s "$golden/$f" "$root/tmp/day/$f" || fail "$f differs from $golden/$f"
done
cmp -s <(cut -c1-15,40- "$golden/time.dat") <(cut -c1-15,40- "$root/tmp/day/time.dat") ||
    fail "time.dat differs from $golden/time.dat"

in_root python3 -c 'import vantra; assert vantra.__file__.startswith("/usr/lib/python3/dist-packages/")' ||
    fail "python3 -c 'import vantra'"
for program in vantra vantra-estimate vantra-control vantra-plant vantra-days; do
    in_root "$program" --help >"$scratch/help" 2>&1 || fail "$program --help: exit $?"
    grep -q "$program" "$scratch/help" || fail "$program --help does not name it: $(head -3 "$scratch/help")"
    gzip -dc "$root/usr/share/man/man1/$program.1.gz" 2>/dev/null | grep -q '^\.SH' ||
        fail "no man page /usr/share/man/man1/$program.1.gz"
done
# man renders one, and systemd accepts the unit where it is installed
# (minbase has neither; the package does not need them to install).
in_root apt-get install -y -qq --no-install-recommends man-db systemd >"$scratch/apt.log" 2>&1 ||
    { tail -20 "$scratch/apt.log"; fail "apt-get install man-db systemd"; }
# Each page tells every option its program's --help does.
for program in vantra vantra-estimate vantra-control vantra-plant vantra-days; do
    in_root env LC_ALL=C MANPAGER=cat MANWIDTH=1000 man "$program" >"$scratch/man" 2>&1 ||
        fail "man $program: exit $?"
    for option in $(in_root "$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "$option" "$scratch/man" || fail "man $program does not tell $option"
    done
done
in_root systemd-analyze verify vantra-control@loop7.service >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify vantra-control@loop7.service"; }
[ -s "$scratch/verify.log" ] && { cat "$scratch/verify.log"; fail "systemd-analyze verify has remarks"; }

# The service's user (no shell), folders and unit.
passwd=$(in_root getent passwd vantra)
[[ "$passwd" == *:/var/lib/vantra:/usr/sbin/nologin ]] || fail "user vantra: '$passwd'"
[ "$(in_root stat -c %U:%a /var/lib/vantra)" = "vantra:750" ] ||
    fail "/var/lib/vantra: $(in_root stat -c %U:%a /var/lib/vantra), vantra:750 expected"
[ -d "$root/etc/vantra" ] || fail "no /etc/vantra"
unit=$root/lib/systemd/system/vantra-control@.service
grep -q '^ExecStart=/usr/bin/vantra-control -C /var/lib/vantra/%i' "$unit" 2>/dev/null ||
    fail "no unit vantra-control@.service starting /usr/bin/vantra-control"
[ -f "$root/etc/logrotate.d/vantra" ] || fail "no /etc/logrotate.d/vantra"
[ -f "$root/usr/share/doc/vantra/copyright" ] || fail "no /usr/share/doc/vantra/copyright"
ls "$root"/usr/lib/x86_64-linux-gnu/octave/site/oct/*/x86_64-pc-linux-gnu/vantra/mobrek.mex >/dev/null 2>&1 ||
    fail "no Octave plug-in mobrek.mex where Octave looks"

# A loop configured as the guide says, and the unit's commands for it as
# systemd runs them (no systemd runs here): as the user vantra, with the
# options file, against vantra-plant at 60 times real time for 10 minutes.
example=$source_dir/examples/passing-clouds
mkdir -p "$root/etc/vantra/loop7" "$root/tmp/plant"
cp "$example/pv.txt" "$root/etc/vantra/loop7/"
cp "$example/pv.txt" "$example/extinp.txt" "$root/tmp/plant/"
plant_pid=$(in_root sh -c 'vantra-plant -C /tmp/plant --port 0 --speed 60 >/tmp/plant/out 2>&1 & echo $!')
for _ in $(seq 300); do
    grep -q '^vantra-plant: listening' "$root/tmp/plant/out" && break
    sleep 0.1
done
port=$(sed -n 's/^vantra-plant: listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$root/tmp/plant/out")
until=$(($(awk 'NR == 1 { printf "%d", $1 }' "$example/extinp.txt") + 600))
echo "OPTIONS=--plant 127.0.0.1:$port --clock plant --until $until" >"$root/etc/vantra/loop7/options"
in_root install -d -o vantra -g vantra -m 0750 /var/lib/vantra/loop7 # StateDirectory=
in_root install -o vantra -g vantra -m 0640 /tmp/plant/extinp.txt /var/lib/vantra/loop7/
unit_command() { sed -n "s/^$1=//p" "$unit" | sed 's/%i/loop7/g'; }
options=$(sed -n 's/^OPTIONS=//p' "$root/etc/vantra/loop7/options") # EnvironmentFile=
in_root runuser -u vantra -- env "OPTIONS=$options" \
    sh -c "$(unit_command ExecStartPre) && exec $(unit_command ExecStart)" >"$scratch/control.out" 2>&1 ||
    { tail -20 "$scratch/control.out"; fail "the unit's commands for loop7 (plant on port '$port')"; }
kill "$plant_pid" 2>/dev/null
rows=$(wc -l <"$root/var/lib/vantra/loop7/plant.log" 2>/dev/null)
((${rows:-0} > 20)) || fail "the controller of loop7 logged ${rows:-no} rows in 10 plant minutes"
[ "$(in_root stat -c %U /var/lib/vantra/loop7/control.log)" = vantra ] ||
    fail "control.log of loop7 is not the user vantra's"
kept() { (cd "$root" && find etc/vantra var/lib/vantra -type f | sort | xargs md5sum); }
before=$(kept)

# Installed again over itself: an upgrade keeps both.
in_root apt-get install -y -qq --reinstall "/tmp/$name" >"$scratch/apt.log" 2>&1 ||
    { tail -30 "$scratch/apt.log"; fail "apt-get install --reinstall ./$name"; }
[ "$(kept)" = "$before" ] || fail "the reinstall changed /etc/vantra or /var/lib/vantra:
$before
--
$(kept)"

# What the package put anywhere else, to be gone after remove.
shipped=$(in_root dpkg -L vantra | grep -v -e '^/etc/' -e '^/var/lib/vantra' | while read -r p; do
    [ -f "$root$p" ] && echo "$p"; done)
in_root apt-get remove -y -qq vantra >"$scratch/apt.log" 2>&1 || { tail -20 "$scratch/apt.log"; fail "apt-get remove"; }
for p in $shipped; do
    [ -e "$root$p" ] && fail "apt-get remove left $p"
done
[ "$(kept)" = "$before" ] || fail "apt-get remove changed /etc/vantra or /var/lib/vantra"
[ -f "$root/etc/logrotate.d/vantra" ] || fail "apt-get remove took the configuration /etc/logrotate.d/vantra"

in_root apt-get purge -y -qq vantra >"$scratch/apt.log" 2>&1 || { tail -20 "$scratch/apt.log"; fail "apt-get purge"; }
# man-db's cache of rendered pages is man-db's, not ours.
left=$(cd "$root" && find . \( -path ./proc -o -path ./tmp -o -path ./var/cache/man \) -prune -o \
    -name '*vantra*' -print)
[ -z "$left" ] || fail "apt-get purge left: $left"
in_root getent passwd vantra >/dev/null && fail "apt-get purge left the user vantra"
in_root dpkg -s vantra >/dev/null 2>&1 && fail "dpkg still knows vantra after purge"

[ "$failures" == 0 ] && echo "$name: installs, runs and goes again as a plant computer expects"
exit $((failures > 0))
