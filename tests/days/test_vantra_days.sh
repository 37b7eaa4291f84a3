#!/usr/bin/env bash
# vantra-days end to end, one case per call:
#   test_vantra_days.sh local|remote|failover|install VANTRA_DAYS VANTRA SOURCE_DIR BUILD_DIR LIBDIR DATADIR
#                       LIBEXECDIR
# local:    days on this machine, a broken and a missing one among them
# remote:   days across an sshd of the test's own on 127.0.0.1 and this machine
# failover: days across two such sshd, one of which goes down in mid-run
# install:  cmake --install puts every file where the guide says, and the
#           installed vantra-days runs a day
# threads:  the days at once share the CPUs this process may use
# Exit status 0 passed, 1 failed, 77 skipped.
set -uo pipefail

case_name=$1 vantra_days=$2 vantra=$3 source_dir=$4 build_dir=$5 libdir=$6 datadir=$7 libexecdir=$8
# shellcheck source=helpers.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/helpers.sh"

case_local() {
    cd "$scratch" || return 1
    local odd="clouds b 'two', east"
    make_day clouds-a
    make_day broken "1 2 abc"
    make_day "$odd"
    # A time.dat of an earlier run must not be taken for this one's.
    cp "$golden/time.dat" broken/
    direct_run broken

    timeout 60 "$vantra_days" clouds-a broken "$odd" "no such day" </dev/null >out 2>err
    local status=$?
    check "a failed day makes the exit status 1" [ "$status" == 1 ]
    check "summary header" [ "$(head -n 1 summary.csv)" == "day,mode,status,iterations,final_cost,wall_s" ]
    check "one line per day" [ "$(wc -l <summary.csv)" == 5 ]
    check "good day: ok, the golden run's last iteration and cost" \
        summary_line_is summary.csv 2 "clouds-a,classic,ok,$golden_last" "$number"
    check "broken day: vantra's exit status, no stale iterations" \
        summary_line_is summary.csv 3 "broken,classic,exit-$direct_status,," "$number"
    check "a name with a blank, quote and comma, quoted for CSV" \
        summary_line_is summary.csv 4 "\"$odd\",classic,ok,$golden_last" "$number"
    check "missing day" summary_line_is summary.csv 5 'no such day,classic,missing,,' ""
    check "broken day fails in vantra too" [ "$direct_status" != 0 ]
    check "broken day's console output in its vantra.log" \
        [ "$(cat broken/vantra.log)" == "$direct_console" ]
    check "good days' results equal the golden run" \
        same_results_as_golden clouds-a
    check "results land in the folder with the odd name" same_results_as_golden "$odd"
    check "failed days named on stderr" grep -q "^vantra-days: no such day: missing" err

    # The options after -- reach vantra as given, and --exact sets the mode;
    # a stand-in vantra records its arguments and writes a result or two.
    cat >stand-in <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >arguments
printf 'sizes\r\n' >sizes.dat
printf '   1.000000       0.10000000000000        5.00000000000000     \r\n' >time.dat
EOF
    chmod +x stand-in
    make_day "exact day"
    VANTRA=./stand-in timeout 30 "$vantra_days" -j 1 --summary "exact summary.csv" "exact day" \
        -- --exact --state "a b'c" "" </dev/null >out 2>err
    status=$?
    check "all days ok: exit status 0" [ "$status" == 0 ]
    printf '%s\n' --exact --state "a b'c" "" >expected-arguments
    check "vantra's options passed word by word" cmp -s "exact day/arguments" expected-arguments
    check "--exact gives mode exact; --summary names the file" \
        summary_line_is "exact summary.csv" 2 'exact day,exact,ok,1,5.00000000000000' "$number"

    # Names that a spreadsheet would take for a formula stay text: a ' in
    # front and the field quoted.
    local formulas=('=1+2' '@SUM(A1)' '+cmd' $'\t=1' '=HYPERLINK("x","y")') expected i
    for i in "${!formulas[@]}"; do make_day "${formulas[i]}"; done
    VANTRA=./stand-in timeout 30 "$vantra_days" --summary formulas.csv "${formulas[@]}" </dev/null >/dev/null 2>&1
    for i in "${!formulas[@]}"; do
        expected=${formulas[i]//\"/\"\"}
        check "a name starting like a formula kept as text: ${formulas[i]}" \
            summary_line_is formulas.csv $((i + 2)) "\"'$expected\",classic,ok,1,5.00000000000000" "$number"
    done

    # Command lines vantra-days refuses before running anything.
    local refused=(
        "no day:"
        "unknown option:--frobnicate clouds-a"
        "the same folder twice:clouds-a ./clouds-a"
        "-j without a value:clouds-a -j"
        "--retries without a count:clouds-a --retries x"
        "-j that is not a count:clouds-a -j abc"
        "-j with a fraction:-j 2.5 clouds-a"
        "-j that leaves no job slot:-j -100000 clouds-a"
        "a missing folder twice:clouds-a gone ./gone"
        "a summary that is a day's input:clouds-a --summary clouds-a/pv.txt"
        "a summary that is a day's result:clouds-a --summary clouds-a/time.dat"
        "a summary that is a state file for vantra:clouds-a --summary x.csv -- --state=x.csv"
        "a summary that is a folder:clouds-a --summary broken"
    )
    : >x.csv
    # A socket is neither replaced nor written into.
    if /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("summary.sock")' 2>/dev/null; then
        refused+=("a summary that is a socket:clouds-a --summary summary.sock")
    fi
    local entry
    for entry in "${refused[@]}"; do
        local -a words
        read -r -a words <<<"${entry#*:}"
        timeout 10 "$vantra_days" --summary refused.csv "${words[@]}" </dev/null >/dev/null 2>err
        check "refused, exit status 2: ${entry%%:*}" [ "$?" == 2 ]
    done
    # Across machines GNU parallel runs bzip2 here: without it every day sent
    # elsewhere would fail. Every tool of this machine but bzip2, linked by one ln.
    mkdir -p no-bzip2
    local tool
    local -A tools=()
    for tool in /usr/bin/* /usr/sbin/*; do
        [ "${tool##*/}" == bzip2 ] || tools[${tool##*/}]=$tool
    done
    ln -sf "${tools[@]}" no-bzip2/
    printf '1/node1\n' >bzip2-hosts
    PATH=$PWD/no-bzip2 timeout 30 "$vantra_days" --sshloginfile bzip2-hosts --summary refused.csv \
        clouds-a </dev/null >/dev/null 2>err
    check "no bzip2 across machines: exit status 2" [ "$?" == 2 ]
    check "... one line saying so" [ "$(cat err)" == "vantra-days: bzip2 is needed: GNU parallel's ssh mode runs it (Debian: apt-get install bzip2)" ]
    check "nothing ran for a refused command line" [ ! -e refused.csv ]
    check "the input named as summary is left alone" cmp -s clouds-a/pv.txt "$example/pv.txt"
    printf 'earlier summary\n' >earlier.csv
    timeout 10 "$vantra_days" --summary earlier.csv -j abc clouds-a </dev/null >/dev/null 2>err
    check "a refused -j leaves the earlier summary as it was" \
        [ "$(cat earlier.csv)" == "earlier summary" ]
    check "a refused -j: one line on stderr, and the usage hint" [ "$(wc -l <err)" == 2 ]

    # The summary into what is not a regular file: written into it, never
    # replaced by a file of its own.
    mkfifo summary-fifo
    cat summary-fifo >fifo-copy &
    local reader=$!
    VANTRA=./stand-in timeout 30 "$vantra_days" --summary summary-fifo "exact day" </dev/null >/dev/null 2>&1
    wait "$reader"
    check "a FIFO as summary stays a FIFO" [ -p summary-fifo ]
    check "... and gets the summary" summary_line_is fifo-copy 2 'exact day,classic,ok,1,5.00000000000000' "$number"
    # A link to a file is replaced, not written through.
    printf 'kept\n' >linked.csv && ln -s linked.csv link.csv
    VANTRA=./stand-in timeout 30 "$vantra_days" --summary link.csv "exact day" </dev/null >/dev/null 2>&1
    check "a link as summary: replaced by the summary" \
        summary_line_is link.csv 2 'exact day,classic,ok,1,5.00000000000000' "$number"
    check "... no longer a link" [ ! -L link.csv ]
    check "... the file it led to left alone" [ "$(cat linked.csv)" == kept ]
    VANTRA=./stand-in timeout 30 "$vantra_days" --summary /dev/stdout "exact day" </dev/null >stdout-copy 2>/dev/null
    check "--summary /dev/stdout writes to standard output" \
        summary_line_is stdout-copy 2 'exact day,classic,ok,1,5.00000000000000' "$number"
    # A folder below /dev that holds files is not /dev: a link there too is
    # replaced, not written through.
    local shm=""
    [ ! -d /dev/shm ] || [ ! -w /dev/shm ] || shm=$(mktemp -d /dev/shm/vantra-days-test.XXXXXX)
    if [ -n "$shm" ]; then
        cleanup_steps+=("rm -rf -- '$shm'")
        ln -s "$PWD/linked.csv" "$shm/link.csv"
        VANTRA=./stand-in timeout 30 "$vantra_days" --summary "$shm/link.csv" "exact day" </dev/null >/dev/null 2>&1
        check "a link as summary in /dev/shm: replaced by the summary" \
            summary_line_is "$shm/link.csv" 2 'exact day,classic,ok,1,5.00000000000000' "$number"
        check "... the file it led to left alone" [ "$(cat linked.csv)" == kept ]
    fi

    # A day folder that the user cannot write: an outcome of its own and the
    # reason, vantra not run. Root writes anywhere: the run is another user's.
    mkdir -p locked-out/home && make_day locked-out/day && make_day locked-out/day2
    local as_user=() programs=$vantra_days
    if [ "$(id -u)" == 0 ]; then
        chmod 711 "$scratch" && chmod 755 locked-out/day &&
            chmod 777 locked-out locked-out/home locked-out/day2
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch/locked-out/home")
        # That user may not reach the build (a clone in root's home, mode
        # 700): vantra-days, its parts and vantra run from copies here.
        programs=$scratch/programs/bin/vantra-days
        mkdir -p "$scratch/programs/bin" "$scratch/programs/$libexecdir/vantra" &&
            cp "$vantra_days" "$vantra" "$scratch/programs/bin/" &&
            cp -r "$(dirname -- "$vantra_days")/../$libexecdir/vantra/days" "$scratch/programs/$libexecdir/vantra/" &&
            chmod -R a+rX "$scratch/programs" || return 1
        if ! "${as_user[@]}" test -x "$programs"; then
            printf 'SKIP  an unwritable day: user nobody cannot reach %s (set TMPDIR to a folder that user can enter)\n' \
                "$scratch"
            return 0
        fi
    else
        chmod 555 locked-out/day
    fi
    (cd locked-out && "${as_user[@]}" timeout 30 "$programs" day day2 -- --exact \
        </dev/null >out 2>err)
    status=$?
    [ "$(id -u)" == 0 ] || chmod 755 locked-out/day
    check "an unwritable day makes the exit status 1" [ "$status" == 1 ]
    check "an unwritable day: its outcome" summary_line_is locked-out/summary.csv 2 'day,exact,unwritable,,' "$number"
    check "... the day beside it runs" grep -q '^day2,exact,ok,[0-9]' locked-out/summary.csv
    check "... stderr names the reason" \
        grep -qxF 'vantra-days: day: unwritable (cannot write in it: Permission denied)' locked-out/err
    check "... and vantra never ran there" [ ! -e locked-out/day/vantra.log ]
}

# An sshd on 127.0.0.1 with throwaway keys, as another host; sets sshd_pid
# and ssh_command.
start_sshd() { # name
    local sshd=/usr/sbin/sshd
    if [ ! -x "$sshd" ] || ! command -v ssh >/dev/null; then
        [ "$(id -u)" == 0 ] || skip "openssh-server and openssh-client are needed (not root: cannot install them)"
        "$source_dir/tools/install_packages.sh" openssh-server openssh-client \
            >/dev/null 2>&1 || skip "could not install openssh-server and openssh-client"
    fi
    if [ ! -d /run/sshd ]; then
        mkdir -p /run/sshd 2>/dev/null || skip "/run/sshd is missing and cannot be made"
    fi
    local keys=$scratch/ssh-$1
    mkdir -p "$keys"
    ssh-keygen -q -t ed25519 -N '' -f "$keys/host_key" &&
        ssh-keygen -q -t ed25519 -N '' -f "$keys/client_key" &&
        cp "$keys/client_key.pub" "$keys/authorized_keys" || return 1
    user=$(id -un)
    local -a ssh_words
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        cat >"$keys/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $keys/host_key
AuthorizedKeysFile $keys/authorized_keys
PidFile $keys/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# A login shell's start-up files can take seconds on a developer's machine;
# with SHLVL already set, bash started by sshd leaves ~/.bashrc alone.
SetEnv SHLVL=1
EOF
        "$sshd" -D -f "$keys/sshd_config" -E "$keys/sshd.log" &
        sshd_pid=$!
        cleanup_steps+=("kill $sshd_pid 2>/dev/null; wait $sshd_pid 2>/dev/null")
        ssh_command="ssh -p $port -i $keys/client_key -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=5 $user@127.0.0.1"
        read -r -a ssh_words <<<"$ssh_command"
        for _ in $(seq 50); do
            kill -0 "$sshd_pid" 2>/dev/null || break # port taken: another one
            timeout 10 "${ssh_words[@]}" true </dev/null 2>/dev/null && return 0
            sleep 0.2
        done
        kill "$sshd_pid" 2>/dev/null
        wait "$sshd_pid" 2>/dev/null
    done
    cat "$keys/sshd.log"
    return 1
}

all_outside() { # folder, lines of paths (at least one)
    [ -n "$2" ] && ! grep -q "^$1/" <<<"$2"
}

case_remote() {
    cd "$scratch" || return 1
    start_sshd a || {
        check "sshd started on 127.0.0.1" false
        return
    }
    # One job at a time on each host: the first two days start at once, one
    # on each. The ssh line as in the guide.
    printf '# the test sshd\n1/%s\n1/:\n' "$ssh_command" >hosts
    # vantra as each job finds it: where it ran, on which host, with which
    # VANTRA_THREADS.
    cat >vantra-where <<EOF
#!/bin/sh
printf '%s|%s|%s\n' "\$PWD" "\${VANTRA_THREADS-unset}" "\$PARALLEL_SSHLOGIN" >>'$scratch/where.log'
exec '$vantra' "\$@"
EOF
    chmod +x vantra-where
    # Blanks and a quote in every name: whichever day runs remotely, its name
    # goes through ssh.
    local days=("day 1" "day 2's" "day 3" "broken day")
    make_day "day 1" && make_day "day 2's" && make_day "day 3" && make_day "broken day" "1 2 abc"
    direct_run "broken day"

    VANTRA=$scratch/vantra-where VANTRA_THREADS=1 timeout 120 "$vantra_days" \
        --sshloginfile hosts "${days[@]}" </dev/null >out 2>err
    local status=$?
    check "exit status 1 for the broken day" [ "$status" == 1 ]
    local i
    for i in 0 1 2; do
        check "${days[i]}: ok in the summary" \
            summary_line_is summary.csv $((i + 2)) "${days[i]},classic,ok,$golden_last" "$number"
        check "${days[i]}: its results came back, equal to the golden run" \
            same_results_as_golden "${days[i]}"
        check "${days[i]}: its console output came back" grep -q "Computation time" "${days[i]}/vantra.log"
    done
    check "broken day: vantra's exit status" \
        summary_line_is summary.csv 5 "broken day,classic,exit-$direct_status,," "$number"
    check "broken day: its console output came back" \
        [ "$(cat "broken day/vantra.log")" == "$direct_console" ]

    local remote_dirs
    remote_dirs=$(grep -v '|:$' where.log | cut -d'|' -f1)
    check "some days ran on the ssh host, in folders of their own" \
        all_outside "$scratch" "$remote_dirs"
    check "some days ran here, in the day folder itself" grep -q "^$scratch/day .*|:$" where.log
    check "VANTRA_THREADS reached every job" [ "$(grep -vc '|1|' where.log)" == 0 ]
    local leftovers=0 dir
    while IFS= read -r dir; do
        [ -z "$dir" ] || [ ! -e "$dir" ] || leftovers=1
    done <<<"$remote_dirs"
    check "the remote copies were removed" [ "$leftovers" == 0 ]

    # VANTRA_THREADS not set: each machine's CPUs shared among the days it
    # runs at once, three there, one here.
    cat >threads-where <<EOF
#!/bin/sh
printf '%s|%s\n' "\${VANTRA_THREADS-unset}" "\$PARALLEL_SSHLOGIN" >>'$scratch/threads.log'
printf 'sizes\r\n' >sizes.dat
EOF
    chmod +x threads-where
    printf '3/%s\n1/:\n' "$ssh_command" >hosts3
    local cpus
    # shellcheck disable=SC2016 # the script's own $1
    cpus=$(bash -c '. "$1" && vd_cpus' - "$source_dir/vantra-days/common.sh")
    VANTRA=$scratch/threads-where timeout 120 "$vantra_days" --sshloginfile hosts3 "${days[@]:0:3}" \
        </dev/null >out 2>err
    check "VANTRA_THREADS unset: the days ran" [ "$(wc -l <threads.log)" == 3 ]
    check "... this machine's CPUs for its one day at once" \
        [ -z "$(grep '|:$' threads.log | grep -v "^$cpus|")" ]
    check "... some on the other machine" grep -qv '|:$' threads.log
    check "... a third of them each for the three on the other" \
        [ -z "$(grep -v '|:$' threads.log | grep -v "^$((cpus >= 3 ? cpus / 3 : 1))|")" ]
    [ "$failures" == 0 ] || { cat err; cat where.log threads.log; }
}

# Two hosts of one slot each; the first day that host b gets takes it down
# in mid-run, its listener and every session. The day runs again on a, b
# gets no more days, and the broken day is not run twice.
case_failover() {
    cd "$scratch" || return 1
    local ssh_a ssh_b pid_b
    if ! start_sshd a || ! ssh_a=$ssh_command || ! start_sshd b; then
        check "two sshd started on 127.0.0.1" false
        return
    fi
    ssh_b=$ssh_command pid_b=$sshd_pid
    printf '1/%s\n1/%s\n' "$ssh_a" "$ssh_b" >hosts
    cat >take-down <<'EOF'
#!/bin/sh
# Kills sshd $1 and every process below it but this one, at once: the
# dying job's own signals must not stop the killing half-way.
trap '' HUP INT TERM PIPE
pids=$(ps -e -o pid=,ppid= | awk -v top="$1" -v me="$$" '{ parent[$1] = $2 }
    END { down[top] = 1
          do { n = 0; for (p in parent) if (!(p in down) && (parent[p] in down)) { down[p] = 1; n++ } } while (n)
          for (p in down) if (p != me) print p }')
exec kill -9 $pids
EOF
    cat >vantra-where <<EOF
#!/bin/sh
case \$PARALLEL_SSHLOGIN in
*'$scratch/ssh-b/'*)
    if mkdir '$scratch/b-down' 2>/dev/null; then
        printf '%s\n' "\$PWD" >'$scratch/b-down/folder'
        exec sh '$scratch/take-down' $pid_b
    fi ;;
esac
printf '%s|%s|%s\n' "\$PWD" "\$(cksum <pv.txt)" "\$PARALLEL_SSHLOGIN" >>'$scratch/where.log'
exec '$vantra' "\$@"
EOF
    chmod +x vantra-where
    # The killed run leaves its folder on b.
    cleanup_steps+=("[ ! -f '$scratch/b-down/folder' ] || rm -rf -- \"\$(cat '$scratch/b-down/folder')\"")
    local days=(d1 d2 d3 d4 d5 d6 d7 d8 broken) i
    for i in 0 1 2 3 4 5 6 7; do make_day "${days[i]}"; done
    make_day broken "1 2 3"
    direct_run broken
    local logins_a
    logins_a=$(grep -c "Accepted publickey" ssh-a/sshd.log)

    VANTRA=$scratch/vantra-where VANTRA_THREADS=1 timeout 120 "$vantra_days" \
        --sshloginfile hosts "${days[@]}" </dev/null >out 2>err
    local status=$?
    check "host b went down in mid-run" [ -d b-down ]
    check "exit status 1 for the broken day" [ "$status" == 1 ]
    for i in 0 1 2 3 4 5 6 7; do
        check "${days[i]}: ok in the summary" \
            summary_line_is summary.csv $((i + 2)) "${days[i]},classic,ok,$golden_last" "$number"
        check "${days[i]}: its results equal the golden run" same_results_as_golden "${days[i]}"
    done
    check "broken day: vantra's refusal" \
        summary_line_is summary.csv 10 "broken,classic,exit-$direct_status,," "$number"
    check "broken day refused by vantra as unreadable input" [ "$direct_status" == 2 ]
    check "broken day ran once" \
        [ "$(grep -cF "|$(cksum <broken/pv.txt)|" where.log)" == 1 ]
    check "the day b was running ran again on a" grep -qF ": ran again: exit-255 on 1/$ssh_b, exit-0 on 1/$ssh_a" err
    check "b gets no more days" grep -qxF "vantra-days: 1/$ssh_b: 2 days failed there in a row; it gets no more days" err
    # Two failures drop b; one more day may start there before parallel
    # re-reads the machines.
    local lost_on_b
    lost_on_b=$(grep -cF "exit-255 on 1/$ssh_b" err)
    check "b failed 2 or 3 days ($lost_on_b)" [ "$lost_on_b" -ge 2 -a "$lost_on_b" -le 3 ]
    # Every day on a went over one shared connection (two when the first
    # ones raced for it).
    logins_a=$(($(grep -c "Accepted publickey" ssh-a/sshd.log) - logins_a))
    check "a handful of days on a, at most 2 ssh logins there ($logins_a)" [ "$logins_a" -le 2 ]
    [ "$failures" == 0 ] || { cat err; cat where.log; }
}

case_install() {
    cd "$scratch" || return 1
    local prefix="$scratch/prefix"
    timeout 60 cmake --install "$build_dir" --prefix "$prefix" >install.log 2>&1
    check "cmake --install succeeds" [ "$?" == 0 ] || cat install.log
    check "bin/vantra" [ -x "$prefix/bin/vantra" ]
    check "bin/vantra-days" [ -x "$prefix/bin/vantra-days" ]
    check "bin/vantra-estimate" [ -x "$prefix/bin/vantra-estimate" ]
    local part
    for part in "$source_dir"/vantra-days/*.sh; do
        check "vantra-days' part $libexecdir/vantra/days/${part##*/}" \
            cmp -s "$part" "$prefix/$libexecdir/vantra/days/${part##*/}"
    done
    local script name plugin
    for script in "$source_dir"/tools/*.m "$source_dir"/tools/private/*.m; do
        name=${script#"$source_dir"/tools/}
        check "$datadir/vantra/m/$name" cmp -s "$script" "$prefix/$datadir/vantra/m/$name"
    done
    # Every plug-in this build made, per host.
    local host suffix
    for host in octave:mex matlab:mexa64; do
        suffix=${host#*:} host=${host%:*}
        for plugin in "$build_dir/gateways/$host"/*."$suffix"; do
            [ -e "$plugin" ] || continue
            name=${plugin##*/}
            check "$libdir/vantra/$host/$name" [ -f "$prefix/$libdir/vantra/$host/$name" ]
        done
    done

    make_day day
    env -u VANTRA timeout 60 "$prefix/bin/vantra-days" day </dev/null >out 2>err
    check "installed vantra-days runs a day with the installed vantra" [ "$?" == 0 ]
    check "installed: summary" summary_line_is summary.csv 2 "day,classic,ok,$golden_last" "$number"
    check "installed: results" same_results_as_golden day

    # The guide's addpath lines, in Octave.
    if command -v octave-cli >/dev/null && [ -e "$prefix/$libdir/vantra/octave/mobrek.mex" ]; then
        timeout 60 octave-cli --norc --quiet --no-history --eval "
            addpath('$prefix/$libdir/vantra/octave', '$prefix/$datadir/vantra/m');
            assert(exist('mobrek'), 3); assert(exist('fyrlan'), 3);
            assert(strncmp(which('mobrek'), '$prefix', numel('$prefix')));
            run = read_vantra_run('day');
            assert(size(run.x), [181 32]);
            assert(numel(run.cost), $(wc -l <"$golden/time.dat"));" >octave.log 2>&1
        check "Octave finds the installed plug-ins and scripts" [ "$?" == 0 ] || cat octave.log
    fi
}

# The CPUs counted from cgroup files of the test's own (the affinity mask
# and a quota, the fewest), and each day's VANTRA_THREADS under taskset.
case_threads() {
    cd "$scratch" || return 1
    # shellcheck source=../../vantra-days/common.sh
    if ! (. "$source_dir/vantra-days/common.sh" 2>/dev/null && declare -f vd_cpus vd_threads) >functions; then
        check "vantra-days counts the CPUs" false
        return
    fi
    . ./functions
    local mask
    mask=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
    least() { echo $(($1 < mask ? $1 : mask)); }
    # what:lines of /proc/self/cgroup (; for :):files (path=text, _ for a blank):CPUs
    local cases=(
        "v2, no quota:0;;/a/b:a/b/cpu.max=max_100000:$mask"
        "v2, quota of 1.5 CPUs:0;;/a/b:a/b/cpu.max=150000_100000:$(least 2)"
        "v2, a parent's quota:0;;/a/b:a/b/cpu.max=max_100000 a/cpu.max=100000_100000:1"
        "v2, malformed:0;;/a:a/cpu.max=150000:$mask"
        "v2, three fields:0;;/a:a/cpu.max=150000_100000_7:$mask"
        "v2, period 0:0;;/a:a/cpu.max=150000_0:$mask"
        "v1, quota of half a CPU:1;cpu,cpuacct;/j\\n0;;/:cpu/j/cpu.cfs_quota_us=50000 cpu/j/cpu.cfs_period_us=100000:1"
        "v1, no quota:1;cpu;/j:cpu/j/cpu.cfs_quota_us=-1 cpu/j/cpu.cfs_period_us=100000:$mask"
        "v1, cpuacct is not cpu:1;cpuacct;/j:cpu/j/cpu.cfs_quota_us=50000 cpu/j/cpu.cfs_period_us=100000:$mask"
        "no cgroup file:::$mask"
    )
    local entry what lines files expected root i=0 file
    for entry in "${cases[@]}"; do
        IFS=: read -r what lines files expected <<<"$entry"
        i=$((i + 1)) root=$scratch/cgroup-$i
        mkdir -p "$root"
        [ "${lines:0:1}" != 0 ] || : >"$root/cgroup.controllers"
        for file in $files; do
            mkdir -p "$root/$(dirname "${file%%=*}")"
            printf '%s\n' "${file#*=}" | tr _ ' ' >"$root/${file%%=*}"
        done
        [ -z "$lines" ] || printf '%b\n' "$lines" | tr ';' ':' >"$root/proc-cgroup"
        check "CPUs: $what" [ "$(vd_cpus "$root/proc-cgroup" "$root")" == "$expected" ]
    done

    command -v taskset >/dev/null || skip "taskset is needed (Debian: util-linux)"
    # Up to four CPUs of the test's own.
    local cpus=() cpu
    for cpu in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
        if [[ $cpu == *-* ]]; then
            mapfile -t -O "${#cpus[@]}" cpus < <(seq "${cpu%-*}" "${cpu#*-}")
        else
            cpus+=("$cpu")
        fi
    done
    cpus=("${cpus[@]:0:4}")
    local list n=${#cpus[@]}
    list=$(IFS=, && echo "${cpus[*]}")
    cat >stand-in <<'EOF'
#!/bin/sh
printf '%s\n' "${VANTRA_THREADS-unset}" >threads
printf 'sizes\r\n' >sizes.dat
printf '   1.000000       0.10000000000000        5.00000000000000     \r\n' >time.dat
EOF
    chmod +x stand-in
    make_day d1 && make_day d2 && make_day d3
    local half=$((n / 2 < 1 ? 1 : n / 2))
    # what|environment|vantra-days' options and days|VANTRA_THREADS of each day
    local runs=(
        "-j 1: all $n CPUs|-|-j 1 d1 d2 d3|$n"
        "-j 2: half of them|-|-j 2 d1 d2 d3|$half"
        "-j $n: one each|-|-j $n d1 d2 d3|1"
        "-j 200%: one each|-|-j 200% d1 d2 d3|1"
        "by default one day per CPU|-|d1 d2 d3|$((n > 3 ? n / 3 : 1))"
        "one day takes all|-|d1|$n"
        "the user's VANTRA_THREADS|VANTRA_THREADS=5|-j 2 d1 d2 d3|5"
    )
    local run environment words day
    for run in "${runs[@]}"; do
        IFS='|' read -r what environment words expected <<<"$run"
        rm -f d1/threads d2/threads d3/threads
        [ "$environment" != - ] || environment=VANTRA_DAYS_TEST=1
        # shellcheck disable=SC2086 # words as a command line
        env "$environment" VANTRA=./stand-in timeout 60 taskset -c "$list" "$vantra_days" $words \
            </dev/null >out 2>err
        check "$what: exit status 0" [ "$?" == 0 ] || cat err
        for day in $words; do
            [[ $day == d? ]] || continue
            check "$what: $day's VANTRA_THREADS is $expected" [ "$(cat "$day/threads")" == "$expected" ]
        done
    done
}

case $case_name in
local) case_local ;;
threads) case_threads ;;
remote) case_remote ;;
failover) case_failover ;;
install) case_install ;;
*)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac
finish
