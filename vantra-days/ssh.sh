# shellcheck shell=bash disable=SC2154 # the globals of vantra-days
# vantra-days on the machines of an sshlogin file: GNU parallel hands out the
# days; a day for ':' runs here as in local.sh, a day for another machine
# goes there over ssh with its input files and comes back with its results.
# Sourced by vantra-days after common.sh and local.sh.
#
# The jobs that parallel starts call vantra-days again: the day's command on
# this machine (--internal-ssh-here) and, as the ssh command of every other
# machine, the transport (--internal-ssh). Besides the records of common.sh,
# the work folder holds:
#   hosts/M.*       machine M: its name and sshlogin line, failures in a
#                   row, dropped
#   sshlogins       the machines that still get days (parallel re-reads it)
#   messages        what the attempts have to say (parallel drops the output
#                   of an attempt that it repeats)
#   cm/M            the shared ssh connection to machine M

# Days in a row that a machine fails before it gets no more.
readonly host_failure_limit=2

# Drops machine M from the sshlogin file, unless it is the last one there;
# the caller holds the lock. parallel re-reads the file when its time stamp
# moves by more than a second, so each change moves it by two.
drop_host() { # work, machine
    local work=$1 host=$2 slf=$1/sshlogins
    [ -f "$slf" ] && [ ! -e "$work/hosts/$host.dropped" ] || return 0
    local line name
    line=$(cat "$work/hosts/$host.line") && name=$(cat "$work/hosts/$host.name") || return 0
    if [ "$(grep -cvxF -- "$line" "$slf")" == 0 ]; then
        [ -e "$work/hosts/$host.last" ] ||
            printf 'vantra-days: %s: %d days failed there in a row; it is the last machine left\n' \
                "$name" "$host_failure_limit" >>"$work/messages"
        : >"$work/hosts/$host.last"
        return 0
    fi
    local stamp
    stamp=$(($(cat "$work/sshlogins.stamp") + 2))
    grep -vxF -- "$line" "$slf" >"$slf.new" && touch -d "@$stamp" "$slf.new" &&
        mv -f "$slf.new" "$slf" && echo "$stamp" >"$work/sshlogins.stamp" &&
        : >"$work/hosts/$host.dropped"
    printf 'vantra-days: %s: %d days failed there in a row; it gets no more days\n' \
        "$name" "$host_failure_limit" >>"$work/messages"
}

# Counts machine M's failures in a row; the exit status tells parallel
# whether to run the day again (non-zero) or not.
machine_outcome() { # work, machine, day|host
    local work=$1 host=$2 kind=$3 count
    exec 9>>"$work/hosts.lock" && flock 9
    if [ "$kind" == day ]; then
        rm -f "$work/hosts/$host.failures"
        return 0
    fi
    count=$(($(cat "$work/hosts/$host.failures" 2>/dev/null || echo 0) + 1))
    echo "$count" >"$work/hosts/$host.failures"
    ((count < host_failure_limit)) || drop_host "$work" "$host"
    return 1
}

# Records the attempt of job N on machine M.
finish_attempt() { # work, machine, job, outcome[, day|host]
    record_attempt "$1" "$3" "$4" "$(cat "$1/hosts/$2.name")"
    machine_outcome "$1" "$2" "${5:-$(kind_of_status "$4")}"
}

# --internal-ssh-here WORK MACHINE JOB VANTRA OPTION...: a day for ':'.
run_ssh_here() {
    local work=$1 host=$2 kind=day
    shift 2
    where_here=$(cat "$work/hosts/$host.name")
    (run_day_here "$work" "$@") || kind=host
    machine_outcome "$work" "$host" "$kind"
}

# --internal-ssh WORK MACHINE SSH-COMMAND... HOST -- REMOTE-COMMAND...
# Adds connection sharing to every ssh command parallel runs for machine M.
# A job's command gets the day's input files as a tar on its standard input
# and returns the results as a tar on its standard output: one connection
# per day, over the shared one.
run_transport() {
    local work=$1 host=$2
    shift 2
    local args=("$@") i end=-1
    for i in "${!args[@]}"; do
        if [ "${args[i]}" == -- ]; then
            end=$i
            break
        fi
    done
    local control=$work/cm/$host
    # The options go before the host, after those of the sshlogin line,
    # which win; a socket path must stay below some 100 bytes.
    if ((end >= 2)) && [ "${args[0]##*/}" == ssh ] && ((${#control} < 80)); then
        args=("${args[@]:0:end-1}" -o ControlMaster=auto -o "ControlPath=$control"
            -o ControlPersist=60 -o ServerAliveInterval=20 -o ServerAliveCountMax=3
            "${args[@]:end-1}")
        end=$((end + 10))
    fi
    # Only a job's command carries parallel's worker; its probes (logins at
    # once, CPU count) pass as they are.
    if [ -z "${PARALLEL_SEQ:-}" ] || ((end < 0)) ||
        [[ " ${args[*]:end+1} " != *" GNU_Parallel_worker,"* ]]; then
        exec "${args[@]}"
    fi
    local seq=$PARALLEL_SEQ path
    rm -f "$work/status/$seq"
    if [ -e "$work/hosts/$host.dropped" ]; then
        # Started before parallel re-read the sshlogin file: wait for that
        # rather than fail one day after the other here.
        sleep 2
        finish_attempt "$work" "$host" "$seq" exit-255
        return
    fi
    path=$(sed -n "${seq}p" "$work/jobs")
    local back problem
    problem=$(day_problem "$path")
    if [ -z "$problem" ] && ! back=$(mktemp -d "$path/.vantra-days.XXXXXX"); then
        problem="cannot write in it"
    fi
    if [ -n "$problem" ]; then
        put_record "$work/cause/$seq" "$problem"
        finish_attempt "$work" "$host" "$seq" unwritable
        return
    fi
    # shellcheck disable=SC2064 # the folder of this attempt
    trap "rm -rf -- $(shell_quote "$back"); exit 143" HUP INT TERM
    local files=() file
    for file in "${inputs[@]}"; do
        [ ! -e "$path/$file" ] || files+=("$file")
    done
    # An empty tar when there is nothing to send: vantra then says what is
    # missing. Its size goes first, with the days that machine runs at once
    # (its slots, -j or nothing: one per CPU), among which the day's vantra
    # shares that machine's CPUs; the input then stays open while the day
    # runs, so that the other side sees its end when this side goes away.
    if ! tar -C "$path" -cf "$back/inputs.tar" -T /dev/null -- "${files[@]}" ||
        ! mkfifo "$back/input"; then
        rm -rf -- "$back"
        finish_attempt "$work" "$host" "$seq" no-results
        return
    fi
    "${args[@]}" <"$back/input" >"$back/results.tar" &
    local ssh_pid=$!
    exec 8>"$back/input"
    (printf '%s %s\n' "$(stat -c %s "$back/inputs.tar")" "$(cat "$work/hosts/$host.slots")" &&
        cat "$back/inputs.tar") >&8 2>/dev/null
    wait "$ssh_pid"
    local ssh_status=$? status code kind=host
    exec 8>&-
    tar -C "$back" -xf "$back/results.tar" --no-same-owner -- status "${results[@]}" 2>/dev/null
    if [ -f "$back/status" ] && read -r code <"$back/status" && [[ $code =~ ^[0-9]+$ ]]; then
        status=$(status_word "$code")
        kind=$(kind_of_status "$status")
        for file in "${results[@]}"; do
            [ ! -f "$back/$file" ] || mv -f -- "$back/$file" "$path/$file"
        done
    elif ((ssh_status != 0)); then
        # ssh's own failure (255) or the connection's: the machine's doing.
        status=exit-$ssh_status
    else
        status=no-results
    fi
    rm -rf -- "$back"
    finish_attempt "$work" "$host" "$seq" "$status" "$kind"
}

# Checks what the run across machines needs, before anything runs.
prepare_ssh() {
    prepare_local
    [ -r "$sshloginfile" ] || fail "$sshloginfile: cannot read the sshlogin file"
    command -v ssh >/dev/null || fail "ssh is needed to run days on other machines"
    local tool
    for tool in tar flock; do
        command -v "$tool" >/dev/null || fail "$tool is needed"
    done
    # Without it every day sent elsewhere fails ("open3: exec of bzip2 -9 failed").
    command -v bzip2 >/dev/null ||
        fail "bzip2 is needed: GNU parallel's ssh mode runs it (Debian: apt-get install bzip2)"
}

# Shared connections end with the run.
close_connections() {
    local socket
    for socket in "$work"/cm/*; do
        [ ! -S "$socket" ] || ssh -o ControlPath="$socket" -O exit vantra-days >/dev/null 2>&1
    done
}

# parallel gets a copy of the sshlogin file in which every other machine's
# ssh command goes through this script; a machine that keeps failing is
# dropped from it. Sets local_host, the number of ':' (0: none).
read_machines() {
    local count=0 line slots login entry stamp
    local_host=0
    mkdir -p "$work/hosts" "$work/cm" || fail "$work: cannot write"
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%"${line##*[![:space:]]}"}
        if [ -z "$line" ] || [[ $line == \#* ]]; then
            continue
        fi
        count=$((count + 1))
        slots=""
        [[ ! $line =~ ^[0-9]+/ ]] || slots=${BASH_REMATCH[0]}
        login=${line#"$slots"}
        if [ "$login" == : ]; then
            local_host=$count
            entry=$slots:
        else
            [[ $login == *' '* ]] || login="ssh $login"
            entry="$slots$(shell_quote "$self") --internal-ssh $(shell_quote "$work") $count $login"
        fi
        printf '%s\n' "$line" >"$work/hosts/$count.name"
        # The days it runs at once: its own count, else -j's.
        if [ -n "$slots" ]; then
            printf '%s\n' "${slots%/}" >"$work/hosts/$count.slots"
        else
            printf '%s\n' "$jobs" >"$work/hosts/$count.slots"
        fi
        printf '%s\n' "$entry" >"$work/hosts/$count.line"
        printf '%s\n' "$entry" >>"$work/sshlogins"
    done <"$sshloginfile"
    ((count)) || fail "$sshloginfile: no machine in it"
    stamp=$(($(date +%s) - 3600))
    if ! echo "$stamp" >"$work/sshlogins.stamp" || ! touch -d "@$stamp" "$work/sshlogins"; then
        fail "$work: cannot write"
    fi
}

run_days_ssh() {
    read_machines
    ((${#job_paths[@]})) || return 0
    local options parallel_status command_line="" option variable remote job
    parallel_options
    options+=(--sshloginfile "$work/sshlogins")
    for variable in VANTRA_THREADS VANTRA_ENGINE; do
        [ -z "${!variable+set}" ] || options+=(--env "$variable")
    done
    for option in "${vantra_options[@]}"; do
        command_line+=" $(shell_quote "$option")"
    done
    # Elsewhere the job unpacks the input files from its standard input
    # (their size, then a tar) into a folder of its own, runs vantra there
    # (the same path as here when it exists, else the one on PATH) and
    # writes the results, with vantra's exit status, as a tar to its
    # standard output; the transport sends and fetches them.
    # shellcheck disable=SC2016 # expanded by the shell that runs the job
    {
    remote='t=$(mktemp -d "${TMPDIR:-/tmp}/vantra-day.XXXXXX") || exit 70;'
    remote+=' trap '\''cd / && rm -rf "$t"'\'' EXIT; trap "exit 129" HUP; trap "exit 130" INT;'
    remote+=' trap "exit 143" TERM; cd "$t" && read -r n s && head -c "$n" | tar -xf - || exit 71;'
    remote+=" $threads_code;"
    remote+=' [ -n "${VANTRA_THREADS+set}" ] || { VANTRA_THREADS=$(vd_threads "$s" 0); export VANTRA_THREADS; };'
    remote+=" v=$(shell_quote "$vantra");"
    remote+=' [ -x "$v" ] || v=vantra; "$v"'"$command_line"' >vantra.log 2>&1 </dev/null & p=$!;'
    # The end of the input: the day's other side is gone; so goes the job,
    # vantra and whatever it started.
    remote+=' exec 3<&0; (cat <&3; kill -TERM 0) >/dev/null 2>&1 & w=$!;'
    remote+=' wait $p; echo $? >status; kill $w 2>/dev/null; set -- status;'
    remote+=" for f in ${results[*]}; do"
    remote+=' [ ! -f "$f" ] || set -- "$@" "$f"; done; tar -cf - "$@"'
    }
    local here_threads=""
    if [ -z "${VANTRA_THREADS+set}" ] && ((local_host)); then
        here_threads="export VANTRA_THREADS=$(vd_threads "$(cat "$work/hosts/$local_host.slots")" 0);"
    fi
    job="case \${PARALLEL_SSHLOGIN:-:} in :) $here_threads exec $(shell_quote "$self") --internal-ssh-here"
    job+=" $(shell_quote "$work") $local_host {#} $(shell_quote "$vantra")$command_line ;;"
    job+=" *) $remote ;; esac"
    parallel "${options[@]}" "$job" ::: "${job_paths[@]}" </dev/null >&2
    parallel_status=$?
    [ ! -f "$work/messages" ] || cat "$work/messages" >&2
    read_joblog
    if ((parallel_status == 255 && !interrupted)); then
        printf 'vantra-days: GNU parallel stopped with an error\n' >&2
    fi
}
