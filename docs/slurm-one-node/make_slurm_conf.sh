#!/usr/bin/env bash
# make_slurm_conf.sh DIR [SLURMCTLD_PORT SLURMD_PORT]
# Makes a one-node Slurm's files in DIR: slurm.conf from slurm.conf.in beside
# this script (this machine's short host name and hardware as slurmd -C
# finds them; ports 6817 and 6818 unless given), a munge key (one already
# there is kept: a munged may be using it), and the state and spool folders. Root, with slurm-wlm and munge installed.
set -euo pipefail
if (($# != 1 && $# != 3)); then
    echo "usage: make_slurm_conf.sh DIR [SLURMCTLD_PORT SLURMD_PORT]" >&2
    exit 2
fi
dir=$(mkdir -p -- "$1" && cd -- "$1" && pwd -P)
ctld_port=${2:-6817} slurmd_port=${3:-6818}
PATH=$PATH:/usr/sbin
node=$(hostname -s)
hardware=$(slurmd -C 2>/dev/null | head -n 1)
if [[ $hardware != NodeName=* ]]; then
    echo "make_slurm_conf.sh: slurmd -C did not describe this machine (is slurmd installed?)" >&2
    exit 1
fi
hardware=${hardware#NodeName=* }
mkdir -p "$dir/state" "$dir/spool"
[ -s "$dir/munge.key" ] || (umask 077 && head -c 1024 /dev/urandom >"$dir/munge.key")
sed -e "s|@NODE@|$node|g" -e "s|@DIR@|$dir|g" -e "s|@SLURMCTLD_PORT@|$ctld_port|g" \
    -e "s|@SLURMD_PORT@|$slurmd_port|g" -e "s|@HARDWARE@|$hardware|g" \
    "$(dirname -- "${BASH_SOURCE[0]}")/slurm.conf.in" >"$dir/slurm.conf"
