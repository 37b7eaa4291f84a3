# shellcheck shell=bash disable=SC2154 # the globals of vantra-days
# vantra-days on Slurm: what each task of the array runs. vantra-days puts
# common.sh in front of this file and submits the whole as the array's batch
# script, which takes one argument: the run's folder (on the file system
# the nodes share). Nothing in it comes from a day's name: task N reads its
# day folder from line N of the run's jobs file and vantra's options, one
# per NUL-ended word, from its options file.
#
# Besides the records of common.sh, each attempt of task N adds its node to
# starts/N. A task that Slurm ends (cancelled, requeued, out of time, its
# node lost) leaves no outcome: vantra-days judges it by what is missing.

run_task() { # work
    local work=$1 seq=${SLURM_ARRAY_TASK_ID:-} where=${SLURMD_NODENAME:-${HOSTNAME:-a node}}
    local path vantra retries started problem options=() code status
    [[ $seq =~ ^[0-9]+$ ]] || {
        printf 'vantra-days: not a task of a Slurm array\n' >&2
        exit 2
    }
    exec >>"$work/task-$seq.out" 2>&1
    path=$(sed -n "${seq}p" "$work/jobs") && read -r vantra <"$work/vantra" &&
        read -r retries <"$work/retries" || {
        printf 'vantra-days: %s: cannot read the run folder on %s\n' "$work" "$where" >&2
        exit 2
    }
    rm -f "$work/status/$seq"
    printf '%s\n' "$where" >>"$work/starts/$seq"
    # Slurm requeues a task on its own when its node fails: no more often
    # than --retries allows.
    if (($(wc -l <"$work/starts/$seq") > retries + 1)); then
        record_attempt "$work" "$seq" unfinished "$where"
        exit 0
    fi
    started=${EPOCHREALTIME/[^0-9]/.}
    problem=$(day_problem "$path")
    if [ -n "$problem" ] || ! cd -- "$path"; then
        put_record "$work/cause/$seq" "${problem:-cannot enter it}"
        put_record "$work/wall/$seq" "$(seconds_since "$started")"
        record_attempt "$work" "$seq" unwritable "$where"
        exit 0
    fi
    if [ -s "$work/options" ]; then
        mapfile -d '' -t options <"$work/options"
    fi
    # The same vantra as the submitting machine's where that path exists.
    [ -x "$vantra" ] || vantra=vantra
    # As many threads as the task has CPUs, unless the user's environment
    # (which sbatch passes on) says.
    local cpus=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}
    [ -n "${VANTRA_THREADS+set}" ] || [[ ! $cpus =~ ^[0-9]+$ ]] || export VANTRA_THREADS=$cpus
    "$vantra" "${options[@]}" >vantra.log 2>&1 </dev/null &
    local child=$! ended_by_slurm=0
    # Slurm's end of the task (cancel, requeue, time limit) ends vantra,
    # which Slurm signals only at its end; the task ends when vantra has.
    trap 'ended_by_slurm=1; kill -TERM "$child" 2>/dev/null' TERM INT HUP
    while :; do
        wait "$child"
        code=$?
        ! kill -0 "$child" 2>/dev/null || continue
        break
    done
    ((ended_by_slurm)) && exit 143
    status=$(status_word "$code")
    put_record "$work/wall/$seq" "$(seconds_since "$started")"
    record_attempt "$work" "$seq" "$status" "$where"
    exit "$code"
}

seconds_since() { # $EPOCHREALTIME of the start
    awk -v from="$1" -v to="${EPOCHREALTIME/[^0-9]/.}" 'BEGIN { printf "%.3f", to - from }'
}

run_task "$@"
