#!/usr/bin/env bash
# vantra-days --slurm end to end, on a one-node Slurm of the test's own: a
# munged, slurmctld and slurmd with their own key, socket, ports, state and
# spool in a scratch folder, started here and ended here by process id.
#   test_vantra_days_slurm.sh VANTRA_DAYS VANTRA SOURCE_DIR
# Exit status 0 passed, 1 failed, 77 skipped.
set -uo pipefail

case_name=slurm vantra_days=$1 vantra=$2 source_dir=$3
# shellcheck source=helpers.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/helpers.sh"

for tool in munged slurmctld slurmd sbatch squeue scancel scontrol; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
        skip "$tool is missing (Debian: apt-get install slurm-wlm munge)"
done
PATH=$PATH:/usr/sbin
# slurmd starts the tasks as their user, which only root can do.
[ "$(id -u)" == 0 ] || skip "a Slurm of the test's own needs root"

# A TCP port that nothing on 127.0.0.1 listens on.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    echo "$port"
}

# Each daemon in a session of its own: a Ctrl-C of the test reaches the
# test and vantra-days, which cancels its array while Slurm still answers;
# the daemons end at the end, by process id.
started=()
start_daemon() { # log, command...
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 </dev/null &
    started+=($!)
    cleanup_steps+=("kill $! 2>/dev/null; wait $! 2>/dev/null")
}

# munged, slurmctld and slurmd as the guide's one-node recipe starts them,
# from the configuration it ships (docs/slurm-one-node); node is this
# machine's short host name.
start_slurm() {
    local dir=$scratch/slurm make_conf=$source_dir/docs/slurm-one-node/make_slurm_conf.sh
    node=$(hostname -s)
    export SLURM_CONF=$dir/slurm.conf
    "$make_conf" "$dir" "$(free_port)" "$(free_port)" || return 1
    start_daemon "$dir/munged.log" munged --foreground --force --socket="$dir/munge.socket" \
        --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed"
    local i
    for i in $(seq 50); do
        [ ! -S "$dir/munge.socket" ] || break
        sleep 0.1
    done

    for _ in 1 2 3; do
        "$make_conf" "$dir" "$(free_port)" "$(free_port)" || return 1
        # The test's own, beyond the recipe: scancel to the controller it
        # stops on purpose (case_cancel_unanswered) gives up after
        # MessageTimeout, 10 s by default; on 127.0.0.1 answers take
        # milliseconds.
        echo MessageTimeout=3 >>"$SLURM_CONF"
        start_daemon "$dir/slurmctld.out" slurmctld -D -f "$SLURM_CONF"
        local slurmctld_pid=${started[-1]}
        start_daemon "$dir/slurmd.out" slurmd -D -f "$SLURM_CONF" -N "$node"
        local slurmd_pid=${started[-1]}
        # Jobs left over (a failed check) end before the daemons do, while
        # the controller is there to answer.
        cleanup_steps+=("! kill -0 $slurmctld_pid 2>/dev/null || timeout 20 scancel --quiet --user=root 2>/dev/null; sleep 1")
        for i in $(seq 100); do
            kill -0 "$slurmctld_pid" 2>/dev/null && kill -0 "$slurmd_pid" 2>/dev/null || break
            controller_pid=$slurmctld_pid
            [ "$(sinfo -h -o %t 2>/dev/null)" != idle ] || return 0
            sleep 0.1
        done
        # A port taken meanwhile: other ones.
        kill "$slurmd_pid" "$slurmctld_pid" 2>/dev/null
        wait "$slurmd_pid" "$slurmctld_pid" 2>/dev/null
    done
    cat "$dir"/*.out "$dir"/*.log
    return 1
}

# Process P ends within Slurm's KillWait and a little.
gone() { # process id
    local i
    for i in $(seq 50); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

summary_without_wall() { # summary
    cut -d, -f1-5 "$1"
}

# Eight days and a broken one, as on this machine; and with --exact.
case_summary() {
    mkdir -p "$scratch/here" "$scratch/array" || return 1
    local days=(d1 d2 d3 d4 d5 d6 d7 d8 broken) day where
    for where in here array; do
        (cd "$scratch/$where" && for day in "${days[@]:0:8}"; do make_day "$day"; done &&
            make_day broken "1 2 abc")
    done
    local start=$EPOCHREALTIME here_s
    (cd "$scratch/here" && VANTRA_THREADS=1 timeout --foreground 120 "$vantra_days" "${days[@]}" </dev/null >out 2>err)
    check "on this machine: exit status 1 for the broken day" [ "$?" == 1 ]
    here_s=$(seconds_since "$start")
    start=$EPOCHREALTIME
    (cd "$scratch/array" && timeout --foreground 120 "$vantra_days" --slurm "${days[@]}" </dev/null >out 2>err)
    check "on Slurm: exit status 1 for the broken day" [ "$?" == 1 ] || cat "$scratch/array/err"
    printf '      9 days, 2 at a time, one thread each: %s s here, %s s on Slurm\n' \
        "$here_s" "$(seconds_since "$start")"
    check "on Slurm: the summary of this machine's run, outcomes, costs and iterations" \
        cmp -s <(summary_without_wall "$scratch/here/summary.csv") \
        <(summary_without_wall "$scratch/array/summary.csv")
    check "on Slurm: a day ok with the golden run's result" \
        summary_line_is "$scratch/array/summary.csv" 2 "d1,classic,ok,$golden_last" "$number"
    for day in d1 d8; do
        check "on Slurm: $day's results equal the golden run" same_results_as_golden "$scratch/array/$day"
    done
    check "on Slurm: the broken day's console output in its vantra.log" \
        cmp -s "$scratch/here/broken/vantra.log" "$scratch/array/broken/vantra.log"
    check "on Slurm: vantra's refusal not run again" [ "$(grep -c "ran again" "$scratch/array/err")" == 0 ]
    check "on Slurm: the run's folder is gone" \
        [ -z "$(find "$scratch/array" -maxdepth 1 -name '.vantra-days.*')" ]
    # For the figures: each day's wall time on Slurm against this machine.
    printf '      wall_s here:  %s\n      wall_s Slurm: %s\n' \
        "$(cut -d, -f6 "$scratch/here/summary.csv" | tail -n +2 | paste -sd' ')" \
        "$(cut -d, -f6 "$scratch/array/summary.csv" | tail -n +2 | paste -sd' ')"

    (cd "$scratch/here" && timeout --foreground 120 "$vantra_days" --summary exact.csv d1 d2 -- --exact \
        </dev/null >out 2>err)
    (cd "$scratch/array" && timeout --foreground 120 "$vantra_days" --slurm --summary exact.csv d1 d2 -- --exact \
        </dev/null >out 2>err)
    check "on Slurm with -- --exact: exit status 0" [ "$?" == 0 ]
    check "on Slurm with -- --exact: the summary of this machine's run" \
        cmp -s <(summary_without_wall "$scratch/here/exact.csv") \
        <(summary_without_wall "$scratch/array/exact.csv")
    check "... mode exact" grep -q '^d2,exact,ok,' "$scratch/array/exact.csv"
}

# A stand-in vantra: records where it ran, its arguments and its threads,
# and writes a result; in a folder named slow* it first waits, in one named
# killed* its first run is killed by a signal, in one named vanished* its
# first run and the task's script with it.
make_stand_in() {
    cat >"$scratch/stand-in" <<EOF
#!/bin/bash
printf '%s\n' "\$@" >arguments
printf '%s\n' "\${VANTRA_THREADS-unset}" >threads
case \${PWD##*/} in
slow*) echo \$\$ >"$scratch/running.\${PWD##*/}" && sleep 60 ;;
killed*) mkdir killed-once 2>/dev/null && kill -KILL \$\$ ;;
vanished*) mkdir killed-once 2>/dev/null && kill -KILL \$PPID \$\$ ;;
esac
printf 'sizes\r\n' >sizes.dat
printf '   1.000000       0.10000000000000        5.00000000000000     \r\n' >time.dat
EOF
    chmod +x "$scratch/stand-in"
}

# Names that a shell would take for code, and vantra options likewise.
case_hostile() {
    # Slurm reads a % in its paths as a pattern: the run's folder has one.
    mkdir -p "$scratch/hostile 100%a" && cd "$scratch/hostile 100%a" || return 1
    local days=('a b' "it's" 'say "so"' '$(touch pwned)' '`touch pwned`' ';touch pwned' '-dash'
        '100%_%a' 'back\slash' 'tab	x') day i
    local given=()
    for day in "${days[@]}"; do
        make_day "./$day"
        given+=("./$day")
    done
    local options=(--state "a b'c" '$(touch pwned)' '')
    # sbatch -v talks on standard error: no refusal for that.
    VANTRA=$scratch/stand-in timeout --foreground 120 "$vantra_days" --slurm --sbatch '-v --cpus-per-task=2 --job-name=x' \
        "${given[@]}" -- "${options[@]}" </dev/null >out 2>err
    check "hostile names: exit status 0" [ "$?" == 0 ] || cat err
    printf '%s\n' "${options[@]}" >expected-arguments
    for i in "${!days[@]}"; do
        day=${days[i]}
        check "hostile name '$day': ok in the summary" \
            summary_line_is summary.csv $((i + 2)) "$(csv_quoted "./$day"),classic,ok,1,5.00000000000000" "$number"
        check "hostile name '$day': vantra's options word by word" cmp -s "./$day/arguments" expected-arguments
    done
    check "hostile names: no name ran as code" [ -z "$(find "$scratch" -name pwned)" ]
    check "VANTRA_THREADS follows the task's CPUs" [ "$(cat 'a b/threads')" == 2 ]
}

csv_quoted() {
    if [[ $1 == *[,\"]* ]]; then printf '"%s"' "${1//\"/\"\"}"; else printf '%s' "$1"; fi
}

# Interrupted: the array is cancelled, the day that ended is in the summary
# and the others are unfinished.
case_cancel() {
    mkdir -p "$scratch/cancel" && cd "$scratch/cancel" || return 1
    make_day quick && make_day slow1 && make_day slow2
    # The user's VANTRA_THREADS reaches the tasks as it is.
    VANTRA_THREADS=3 VANTRA=$scratch/stand-in "$vantra_days" --slurm quick slow1 slow2 </dev/null >out 2>err &
    local pid=$! i
    for i in $(seq 300); do
        [ -f "$scratch/running.slow1" ] && [ -f "$scratch/running.slow2" ] && break
        sleep 0.1
    done
    check "cancel: both slow days running" [ -f "$scratch/running.slow2" ]
    kill -TERM "$pid"
    for i in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    wait "$pid"
    check "cancel: exit status 130" [ "$?" == 130 ] || cat err
    check "cancel: the day that ended is ok" summary_line_is summary.csv 2 "quick,classic,ok,1,5.00000000000000" "$number"
    check "the user's VANTRA_THREADS kept in a task" [ "$(cat quick/threads)" == 3 ]
    check "cancel: the others are unfinished" summary_line_is summary.csv 3 "slow1,classic,unfinished,," ""
    check "... both" summary_line_is summary.csv 4 "slow2,classic,unfinished,," ""
    check "cancel: no task of the array is left" [ -z "$(squeue -h -o %i)" ]
    check "cancel: the slow days' vantra ended" gone "$(cat "$scratch/running.slow1")" &&
        check "... both" gone "$(cat "$scratch/running.slow2")"
}

# Interrupted while the controller does not answer: the days that ended
# and the others unfinished, at once, not after every question to Slurm has
# timed out.
case_cancel_unanswered() {
    mkdir -p "$scratch/unanswered" && cd "$scratch/unanswered" || return 1
    make_day quick && make_day slow3
    VANTRA=$scratch/stand-in timeout --foreground 120 "$vantra_days" --slurm quick slow3 </dev/null >out 2>err &
    local pid=$! i
    for i in $(seq 300); do
        [ -f "$scratch/running.slow3" ] && grep -qs . "$scratch/unanswered/quick/time.dat" && break
        sleep 0.1
    done
    sleep 2 # the quick day's outcome seen by vantra-days
    kill -STOP "$controller_pid"
    kill -TERM "$pid"
    wait "$pid"
    local status=$?
    kill -CONT "$controller_pid"
    check "cancel unanswered: exit status 130, before vantra-days' own timeout" [ "$status" == 130 ] || cat err
    check "... the day that ended is ok" summary_line_is summary.csv 2 "quick,classic,ok,1,5.00000000000000" "$number"
    check "... the other unfinished" summary_line_is summary.csv 3 "slow3,classic,unfinished,," ""
    check "... scancel's failure named" grep -q "^vantra-days: scancel .* failed: the array may still run" err
    scancel --quiet --user=root
    check "... its vantra ended by the cancel that followed" gone "$(cat "$scratch/running.slow3")"
    for i in $(seq 100); do
        [ -n "$(squeue -h -o %i)" ] || break
        sleep 0.1
    done
    check "... and its task" [ -z "$(squeue -h -o %i)" ]
}

# A task whose vantra is killed runs again and ends ok; a wrong submission
# and a machine without Slurm are refused.
case_requeue_and_refusals() {
    mkdir -p "$scratch/requeue" && cd "$scratch/requeue" || return 1
    make_day killed && make_day vanished && make_day other
    VANTRA=$scratch/stand-in timeout --foreground 120 "$vantra_days" --slurm killed vanished other </dev/null >out 2>err
    check "killed tasks: exit status 0" [ "$?" == 0 ] || cat err
    check "vantra killed: ok in the summary after a second run" \
        summary_line_is summary.csv 2 "killed,classic,ok,1,5.00000000000000" "$number"
    check "vantra killed: named with both runs" \
        grep -qxF "vantra-days: killed: ran again: signal-9 on $node, exit-0 on $node" err
    check "task killed: ok in the summary after a second run" \
        summary_line_is summary.csv 3 "vanished,classic,ok,1,5.00000000000000" "$number"
    check "task killed: named with both runs" \
        grep -qxF "vantra-days: vanished: ran again: unfinished on $node, exit-0 on $node" err

    local before
    before=$(squeue -h -o %i | wc -l)
    local refused=(
        "an option vantra-days sets:--sbatch --array=1-3"
        "a command instead of the script:--sbatch=--wrap=true"
        "an abbreviated option vantra-days sets:--sbatch --hol"
        "one in a bundle of flags:--sbatch -vH"
        "a word that is no option, which sbatch would run:--sbatch=/bin/true"
        "the end of sbatch's options:--sbatch=--"
        "another user for the tasks:--sbatch=--uid=nobody"
        "-j with --slurm:-j 2"
        "--slurm with --sshloginfile:--sshloginfile hosts"
    )
    local entry words
    printf ':\n' >hosts
    for entry in "${refused[@]}"; do
        read -r -a words <<<"${entry#*:}"
        VANTRA=$scratch/stand-in timeout --foreground 30 "$vantra_days" --slurm --summary refused.csv \
            "${words[@]}" other </dev/null >/dev/null 2>err
        check "refused, exit status 2: ${entry%%:*}" [ "$?" == 2 ] || cat err
        check "... with one line" [ "$(grep -vc "^Try 'vantra-days --help'" err)" == 1 ]
    done
    VANTRA=$scratch/stand-in timeout --foreground 30 "$vantra_days" --slurm --summary refused.csv \
        --sbatch '--partition=no-such-partition' other </dev/null >/dev/null 2>err
    check "a submission Slurm refuses: exit status 2" [ "$?" == 2 ]
    check "... one line with Slurm's reason" \
        grep -qx "vantra-days: sbatch refused the array: .*partition.*" err || cat err
    check "... and only that" [ "$(grep -c . err)" == 1 ]
    # No Slurm here: every tool of this machine but Slurm's (of a name in
    # both, /usr/sbin's), linked by one ln: one ln a tool took seconds.
    mkdir -p no-slurm
    local tool
    local -A tools=()
    for tool in /usr/bin/* /usr/sbin/*; do
        case ${tool##*/} in
        sbatch | squeue | scancel | scontrol | srun | salloc | sinfo) ;;
        *) tools[${tool##*/}]=$tool ;;
        esac
    done
    ln -sf "${tools[@]}" no-slurm/
    VANTRA=$scratch/stand-in PATH=$PWD/no-slurm timeout --foreground 30 "$vantra_days" --slurm --summary refused.csv \
        other </dev/null >/dev/null 2>err
    check "no sbatch on PATH: exit status 2" [ "$?" == 2 ]
    check "no sbatch on PATH: one line saying so" \
        [ "$(cat err)" == "vantra-days: sbatch is not on PATH: no Slurm on this machine" ]
    check "refused: nothing submitted" [ "$(squeue -h -o %i | wc -l)" == "$before" ]
    check "refused: no summary" [ ! -e refused.csv ]
}

# An array that asks for more than the cluster has waits for a reason that
# does not clear: named, cancelled, its days unfinished, exit status 1.
case_unsatisfiable() {
    mkdir -p "$scratch/unsatisfiable" && cd "$scratch/unsatisfiable" || return 1
    make_day first && make_day second
    VANTRA=$scratch/stand-in timeout --foreground 60 "$vantra_days" --slurm --sbatch '--cpus-per-task=64' \
        first second </dev/null >out 2>err
    check "an array the node cannot run: exit status 1" [ "$?" == 1 ] || cat err
    check "... Slurm's reason named" \
        grep -qx "vantra-days: Slurm job [0-9]* cannot start: PartitionConfig (what --sbatch asks for, the cluster does not give); cancelled" err ||
        cat err
    check "... its days unfinished" summary_line_is summary.csv 2 "first,classic,unfinished,," ""
    check "... both" summary_line_is summary.csv 3 "second,classic,unfinished,," ""
    check "... no task of it left" [ -z "$(squeue -h -o %i)" ]
}

seconds_since() { # $EPOCHREALTIME of the start
    awk -v from="${1/[^0-9]/.}" -v to="${EPOCHREALTIME/[^0-9]/.}" 'BEGIN { printf "%.1f", to - from }'
}

# The guide's one-node recipe: the files and daemon options this test runs.
check_readme_recipe() {
    local recipe
    recipe=$(sed -n '/^To try it on one machine, a one-node Slurm/,/^## /p' "$source_dir/docs/days.md" |
        awk '/^```sh/ { inside = 1; next } /^```/ { if (inside) exit } inside' | sed -z 's/\\\n *//g')
    check "the guide's recipe: docs/slurm-one-node/make_slurm_conf.sh makes the files" \
        grep -q '^docs/slurm-one-node/make_slurm_conf.sh "$dir"$' <<<"$recipe"
    check "the guide's recipe: munged as this test starts it" grep -qF \
        'munged --foreground --force --socket="$dir/munge.socket" --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed" &' \
        <<<"$recipe"
    check "the guide's recipe: slurmctld and slurmd in the foreground" \
        grep -qF '/usr/sbin/slurmctld -D & /usr/sbin/slurmd -D &' <<<"$recipe"
    check "the shipped slurm.conf.in schedules every second" \
        grep -qx 'SchedulerParameters=sched_interval=1' "$source_dir/docs/slurm-one-node/slurm.conf.in"
}

check_readme_recipe
started_at=$SECONDS
if ! start_slurm; then
    check "a Slurm of the test's own started" false
    finish
    exit
fi
printf '      Slurm up in %d s\n' $((SECONDS - started_at))
make_stand_in
for case in case_summary case_hostile case_cancel case_requeue_and_refusals case_unsatisfiable \
    case_cancel_unanswered; do
    case_start=$EPOCHREALTIME
    $case
    printf '      %s: %s s\n' "${case#case_}" "$(seconds_since "$case_start")"
done
printf '      all cases in %d s\n' $((SECONDS - started_at))
finish
