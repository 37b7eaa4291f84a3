#!/usr/bin/env bash
# The maintainer scripts and the service template without a Debian root:
# the scripts run under DPKG_ROOT, a scratch folder, with systemctl and the
# user tools stood in for by scripts that log their calls; the template's
# check of the loop's name runs as systemd would run it.
# Usage: test_scripts.sh SOURCE-DIR
set -u
src=${1:?usage: test_scripts.sh SOURCE-DIR}
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failed=0
fail() {
	echo "FAIL: $*"
	failed=1
}

mkdir -p "$scratch/bin"
for tool in systemctl adduser deluser delgroup chown chmod dpkg-statoverride; do
	printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
	chmod +x "$scratch/bin/$tool"
done
# No user yet.
printf '#!/bin/sh\nexit 2\n' >"$scratch/bin/getent"
chmod +x "$scratch/bin/getent"

# Runs a maintainer script in a fresh root; `systemd` when systemd runs there.
run() {
	local script=$1 systemd=$2
	shift 2
	root="$scratch/root"
	rm -rf -- "$root" "$scratch/calls"
	mkdir -p "$root/var/lib/vantra/loop7" "$root/etc/vantra/loop7" \
		"$root/etc/systemd/system/multi-user.target.wants"
	: >"$scratch/calls"
	[ "$systemd" = systemd ] && mkdir -p "$root/run/systemd/system"
	ln -s /lib/systemd/system/vantra-control@.service \
		"$root/etc/systemd/system/multi-user.target.wants/vantra-control@loop7.service"
	ln -s /lib/systemd/system/other.service \
		"$root/etc/systemd/system/multi-user.target.wants/other.service"
	# A script that would remove what is not below DPKG_ROOT is not run.
	if grep -E '^[[:space:]]*rm ' "$src/debian/vantra.$script" | grep -qv 'DPKG_ROOT'; then
		fail "$script: removes paths not below \$DPKG_ROOT"
		return
	fi
	DPKG_ROOT=$root PATH="$scratch/bin:$PATH" sh "$src/debian/vantra.$script" "$@" ||
		fail "$script $*: exit status $?"
}
called() { grep -n -- "$1" "$scratch/calls" | head -1 | cut -d: -f1; }

# An upgrade: systemd reads the new unit before the controllers restart.
run postinst systemd configure 1.0
reload=$(called 'systemctl daemon-reload')
restart=$(called 'systemctl try-restart')
if [ -z "$reload" ] || [ -z "$restart" ] || [ "$reload" -gt "$restart" ]; then
	fail "postinst configure 1.0: no daemon-reload before try-restart: $(cat "$scratch/calls")"
fi
# A first install restarts nothing; without systemd nothing is asked of it.
for args in "systemd configure" "none configure 1.0"; do
	# shellcheck disable=SC2086
	run postinst $args
	grep -q '^systemctl' "$scratch/calls" && fail "postinst $args: $(cat "$scratch/calls")"
done

# A purge leaves no link of an enabled loop, nor its folders; a removal
# keeps both, as it keeps the configuration.
for case in "purge gone" "remove kept"; do
	# shellcheck disable=SC2086
	set -- $case
	run postrm systemd "$1"
	link="$root/etc/systemd/system/multi-user.target.wants/vantra-control@loop7.service"
	if [ "$2" = gone ]; then
		[ -L "$link" ] && fail "postrm purge left $link"
		[ -e "$root/var/lib/vantra" ] && fail "postrm purge left /var/lib/vantra"
		grep -q 'systemctl daemon-reload' "$scratch/calls" || fail "postrm purge: no daemon-reload"
	else
		[ -L "$link" ] || fail "postrm remove took $link"
		[ -d "$root/var/lib/vantra/loop7" ] || fail "postrm remove took /var/lib/vantra"
	fi
	[ -L "$root/etc/systemd/system/multi-user.target.wants/other.service" ] ||
		fail "postrm $1 took another package's link"
done

# The template's first ExecStartPre= refuses the loops whose paths systemd
# would ignore as not normalized, and only those.
unit="$src/debian/vantra.vantra-control@.service"
check=$(sed -n 's/^ExecStartPre=\/bin\/sh -c //p' "$unit" | head -1)
[ -n "$check" ] || fail "$unit: no check of the loop's name"
for case in ".. refused" ". refused" "loop7 runs" "..loop runs" "a.b runs" ".x runs"; do
	# shellcheck disable=SC2086
	set -- $case
	# What systemd runs: %i the instance, $$ a dollar.
	line=${check//%i/$1}
	line=${line//\$\$/\$}
	err=$(eval "sh -c $line" 2>&1)
	status=$?
	if [ "$2" = refused ]; then
		[ "$status" -ne 0 ] || fail "vantra-control@$1 is not refused"
		case $err in *"vantra-control@$1: refused"*) ;; *) fail "vantra-control@$1: said '$err'" ;; esac
	else
		[ "$status" -eq 0 ] || fail "vantra-control@$1 is refused: $err"
	fi
done
if command -v systemd-analyze >/dev/null; then
	# The template's syntax as systemd reads it (paths it cannot check aside).
	out=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -i 'ExecStartPre\|unknown\|invalid')
	[ -z "$out" ] || fail "systemd-analyze verify: $out"
fi

[ "$failed" -eq 0 ] && echo "the maintainer scripts and the template's checks hold"
exit "$failed"
