# shellcheck shell=bash disable=SC2154 # the globals of vantra-days
# vantra-days on this machine: GNU parallel runs the days, -j at once, each
# in its own folder. Sourced by vantra-days after common.sh.
#
# parallel's job calls vantra-days again (--internal-local WORK JOB VANTRA
# OPTION...), which runs run_day_here; at the end, parallel's job log gives
# each job's run time and, for a job that left no outcome, its exit status.

# Runs job N's day in its folder; the exit status tells parallel whether to
# run it again (1) or not (0).
run_day_here() { # work, job, vantra, option...
    local work=$1 seq=$2 vantra=$3 path problem code status
    shift 3
    rm -f "$work/status/$seq"
    path=$(sed -n "${seq}p" "$work/jobs")
    problem=$(day_problem "$path")
    if [ -n "$problem" ] || ! cd -- "$path"; then
        put_record "$work/cause/$seq" "${problem:-cannot enter it}"
        record_attempt "$work" "$seq" unwritable "${where_here:-this machine}"
        return 0
    fi
    "$vantra" "$@" >vantra.log 2>&1
    code=$?
    status=$(status_word "$code")
    record_attempt "$work" "$seq" "$status" "${where_here:-this machine}"
    [ "$(kind_of_status "$status")" == day ]
}

# Checks what the local run needs, before anything runs.
prepare_local() {
    if ! parallel --version 2>/dev/null | head -n 1 | grep -q '^GNU parallel'; then
        fail "GNU parallel is needed (Debian: apt-get install parallel)"
    fi
    # Such as -j -4 on two CPU threads.
    if [ -n "$jobs" ] && [ -z "${sshloginfile:-}" ] &&
        ! parallel -j "$jobs" --dry-run true ::: 1 >/dev/null 2>&1; then
        usage_error "-j $jobs leaves no day to run at once on this machine"
    fi
}

# parallel's options for the run: -j, progress bar, retries, job log.
parallel_options() {
    options=(--halt never --joblog "$work/joblog")
    [ -z "$jobs" ] || options+=(-j "$jobs")
    [ ! -t 2 ] || options+=(--bar)
    # parallel's count includes the first run.
    ((retries == 0)) || options+=(--retries $((retries + 1)))
}

# The run time of every job that parallel finished, and the outcome of one
# that did not say it; a job parallel never finished did not end.
read_joblog() {
    local seq value number seconds
    local -A logged=()
    if [ -f "$work/joblog" ]; then
        while IFS=$'\t' read -r seq _ _ seconds _ _ value number _; do
            [[ $seq =~ ^[0-9]+$ ]] || continue
            logged[$seq]=1
            put_record "$work/wall/$seq" "${seconds//[[:space:]]/}"
            [ ! -f "$work/status/$seq" ] || continue
            if [ "$number" != 0 ]; then
                put_record "$work/status/$seq" "signal-$number"
            else
                put_record "$work/status/$seq" "exit-$value"
            fi
        done <"$work/joblog"
    fi
    for seq in $(seq "${#job_paths[@]}"); do
        [ -n "${logged[$seq]+set}" ] || rm -f "$work/status/$seq"
    done
}

run_days_local() {
    ((${#job_paths[@]})) || return 0
    local options parallel_status command_line="" option
    parallel_options
    for option in "${vantra_options[@]}"; do
        command_line+=" $(shell_quote "$option")"
    done
    # Unless the user says, the days at once share this machine's CPUs.
    if [ -z "${VANTRA_THREADS+set}" ]; then
        VANTRA_THREADS=$(vd_threads "$jobs" "${#job_paths[@]}")
        export VANTRA_THREADS
    fi
    parallel "${options[@]}" "exec $(shell_quote "$self") --internal-local $(shell_quote "$work") {#}" \
        "$(shell_quote "$vantra")$command_line" ::: "${job_paths[@]}" </dev/null >&2
    parallel_status=$?
    read_joblog
    if ((parallel_status == 255 && !interrupted)); then
        printf 'vantra-days: GNU parallel stopped with an error\n' >&2
    fi
}
