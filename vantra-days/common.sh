# shellcheck shell=bash disable=SC2154 # the globals of vantra-days
# vantra-days: what every way of running days shares: the messages, the
# outcome of a run, the records of a run's work folder and the summary.
# Sourced by vantra-days (bash).
#
# Each way of running days (local.sh, ssh.sh, slurm.sh) runs job N, the day
# folder on line N of $work/jobs, and leaves in the work folder:
#   status/N     the outcome of job N's last attempt (no file: it did not end)
#   wall/N       the seconds that attempt took
#   attempts/N   "OUTCOME WHERE" of every attempt that ended, WHERE its machine
#   cause/N      why the day's folder could not be written (outcome unwritable)

readonly results=(sizes.dat vantra.dat time.dat vantra.log)
readonly inputs=(pv.txt extinp.txt)

# How many threads each day's vantra gets when VANTRA_THREADS is not set:
# the CPUs this process may use (its affinity mask, as nproc counts it, and
# its cgroup's CPU quota, rounded up: the fewest, as vantra counts them)
# divided among the days that run at once, so that the days together take
# the CPUs once, not each all of them. POSIX shell and awk: the same text
# runs on the other machines of an sshlogin file, each with its own CPUs.
# shellcheck disable=SC2016 # expanded where it runs
readonly threads_code='vd_cpus() { # [cgroup file, cgroup root]: for tests
    f=${1:-/proc/self/cgroup}
    [ -r "$f" ] || f=/dev/null
    awk -v n="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 0)" \
        -v root="${2:-/sys/fs/cgroup}" '\''
    function quota(q, p) {
        if (q !~ /^[0-9]+$/ || p !~ /^[0-9]+$/ || q + 0 == 0 || p + 0 == 0) return 0
        return int((q + p - 1) / p)
    }
    function limit(q) { if (q > 0 && (n < 1 || q < n)) n = q }
    function first_line(file,   line, got) {
        got = (getline line < file) > 0
        close(file)
        return got ? line : ""
    }
    BEGIN { v2 = root; if ((getline x < (v2 "/cgroup.controllers")) < 0) v2 = v2 "/unified" }
    {
        id = $0; sub(/:.*/, "", id)
        controllers = substr($0, length(id) + 2); path = controllers
        sub(/:.*/, "", controllers); path = substr(path, length(controllers) + 2)
        if (substr(path, 1, 1) != "/") next
        if (id == "0" && controllers == "") {
            for (p = path; ; ) {
                if (split(first_line(v2 p "/cpu.max"), w, " ") == 2) limit(quota(w[1], w[2]))
                if (p == "/") break
                sub(/\/[^\/]*$/, "", p); if (p == "") p = "/"
            }
        } else if (("," controllers ",") ~ /,cpu,/) {
            d = root "/cpu" path
            limit(quota(first_line(d "/cpu.cfs_quota_us"), first_line(d "/cpu.cfs_period_us")))
        }
    }
    END { print (n >= 1 ? n : 1) }'\'' "$f" 2>/dev/null || echo 1
}
vd_threads() { # days at once (-j: N, +N, -N or N%; empty: one per CPU), days (0: unknown)
    c=$(vd_cpus)
    case $1 in
    "") j=$c ;;
    +*) j=$((c + ${1#+})) ;;
    -*) j=$((c - ${1#-})) ;;
    *%) j=$((c * ${1%\%} / 100)) ;;
    *) j=$1 ;;
    esac
    # -j 0: as many as there are days.
    if [ "$j" -lt 1 ]; then j=$2; [ "$j" -gt 0 ] || j=$c; fi
    [ "$2" -eq 0 ] || [ "$j" -le "$2" ] || j=$2
    t=$((c / j))
    echo $((t < 1 ? 1 : t))
}'
eval "$threads_code"

fail() {
    printf 'vantra-days: %s\n' "$1" >&2
    exit 2
}

usage_error() {
    printf 'vantra-days: %s\nTry '\''vantra-days --help'\''.\n' "$1" >&2
    exit 2
}

# Single-quotes a word for any POSIX shell.
shell_quote() {
    printf "'%s'" "${1//\'/\'\\\'\'}"
}

# A field as CSV writes it: in double quotes, each " doubled, when it holds
# a comma, a " or a line break. One that a spreadsheet would take for a
# formula (starting with =, +, -, @, a tab or a carriage return) gets a '
# in front, which keeps it text, and the quotes.
csv_field() {
    local field=$1
    if [[ $field == [=+@$'\t\r'-]* ]]; then
        printf "\"'%s\"" "${field//\"/\"\"}"
    elif [[ $field == *[,\"$'\r\n']* ]]; then
        printf '"%s"' "${field//\"/\"\"}"
    else
        printf '%s' "$field"
    fi
}

# What identifies one version of a file: vantra and vantra-days both
# replace result files by renaming a new one over them, so a rewrite changes
# the inode even where timestamps are coarse.
file_signature() {
    stat -c '%i %y %s' -- "$1" 2>/dev/null
}

# A shell's $? as an outcome.
status_word() {
    if (($1 > 128 && $1 < 160)); then
        printf 'signal-%d' $(($1 - 128))
    else
        printf 'exit-%d' "$1"
    fi
}

# "day" for an outcome that vantra would reach on any machine: it ran and
# judged the input (0, 1 bad input, 2 unreadable input) or crashed on it, or
# the day's folder cannot be written. "host" for what the machine did:
# vantra missing there (127) or killed, ssh failed, the connection dropped,
# the task vanished; such a day may run again.
kind_of_status() {
    case $1 in
    exit-0 | exit-1 | exit-2 | signal-4 | signal-5 | signal-6 | signal-7 | signal-8 | \
        signal-11 | signal-31 | no-results | unwritable)
        echo day
        ;;
    *) echo host ;;
    esac
}

# Why the results could not land in a day folder, in a few words with the
# system's reason; nothing when they can.
day_problem() { # folder
    local probe
    if ! probe=$(cd -- "$1" 2>&1); then
        printf 'cannot enter it: %s' "${probe##*: }"
        return
    fi
    if ! probe=$(cd -- "$1" && mktemp .vantra-days-probe.XXXXXX 2>&1); then
        printf 'cannot write in it: %s' "${probe##*: }"
        return
    fi
    rm -f -- "$1/$probe"
    if ! probe=$({ : >>"$1/vantra.log"; } 2>&1); then
        printf 'cannot write its vantra.log: %s' "${probe##*: }"
    fi
}

# Writes a file of the work folder whole (readers never see half of it).
put_record() { # file, text
    printf '%s\n' "$2" >"$1.new" && mv -f -- "$1.new" "$1"
}

# The end of one attempt of job N.
record_attempt() { # work, job, outcome, where
    put_record "$1/status/$2" "$3"
    printf '%s %s\n' "$3" "$4" >>"$1/attempts/$2"
}

# The day list: days[] as given; for each, job_of_day[i] (its job number,
# empty when the folder is missing), job_paths[] (job N's physical path at
# N-1) and signatures[i] (of its sizes.dat and time.dat before the run).
make_day_list() {
    local -A first_name_of=()
    local i path key
    job_paths=()
    job_of_day=()
    signatures=()
    for i in "${!days[@]}"; do
        [[ ${days[i]} != *$'\n'* ]] || usage_error "day folder names with line breaks are not supported"
        job_of_day[i]=""
        # A missing one is known by the path it would have.
        path=$(CDPATH='' cd -- "${days[i]}" 2>/dev/null && pwd -P) || path=""
        key=${path:-$(realpath -m -- "${days[i]}")}
        if [ -n "${first_name_of[$key]+set}" ]; then
            usage_error "'${first_name_of[$key]}' and '${days[i]}' are the same folder"
        fi
        first_name_of[$key]=${days[i]}
        [ -n "$path" ] || continue
        [[ $path != *$'\n'* ]] || usage_error "day folder names with line breaks are not supported"
        job_paths+=("$path")
        job_of_day[i]=${#job_paths[@]}
        signatures[i]="$(file_signature "$path/sizes.dat")|$(file_signature "$path/time.dat")"
    done
}

# Checks where the summary goes, before anything runs, by the rule of every
# program here: never onto a file the run reads or writes (by device and
# inode, whatever the name); a character device or a FIFO, itself or at the
# end of a link (/dev/null, /dev/stdout on a terminal or a pipe), is written
# into, never replaced; a block device or a socket is refused; anything else
# (a regular file, a link to one, nothing yet) is replaced whole by a new
# file renamed over the name. Sets summary_direct.
check_summary_target() { # file the run reads besides the days' (or none)...
    summary_direct=0
    if [ -d "$summary" ]; then
        usage_error "--summary $summary: that is a folder"
    elif [ -b "$summary" ] || [ -S "$summary" ]; then
        local what="a block device"
        [ ! -S "$summary" ] || what="a socket"
        usage_error "--summary $summary: $what; only a regular file, a character device or a FIFO is written"
    else
        # /dev/stdout and its kin too when they lead to a file: /dev is no
        # place for a new one. Folders below it (/dev/shm) hold files.
        local folder
        folder=$(realpath -e -- "$(dirname -- "$summary")" 2>/dev/null)
        if [ -c "$summary" ] || [ -p "$summary" ] || [[ $folder == /dev || $folder == /proc || $folder == /proc/* ]]; then
            summary_direct=1
        fi
    fi
    if [ -e "$summary" ]; then
        local id file path option
        id=$(stat -L -c '%d:%i' -- "$summary")
        local read_or_written=("$@")
        for path in "${job_paths[@]}"; do
            for file in "${inputs[@]}" "${results[@]}"; do read_or_written+=("$path/$file"); done
        done
        for option in "${vantra_options[@]}"; do
            read_or_written+=("$option")
            [[ $option != --*=* ]] || read_or_written+=("${option#*=}")
        done
        for file in "${read_or_written[@]}"; do
            if [ -n "$file" ] && [ -f "$file" ] && [ "$(stat -L -c '%d:%i' -- "$file")" == "$id" ]; then
                usage_error "--summary $summary: that is $file, which the run reads or writes"
            fi
        done
    fi
    if ((summary_direct)); then
        [ -w "$summary" ] || fail "$summary: cannot write the summary: permission denied"
    elif [ ! -d "$(dirname -- "$summary")" ]; then
        fail "$summary: cannot write the summary: no such folder"
    elif [ ! -w "$(dirname -- "$summary")" ]; then
        fail "$summary: cannot write the summary: its folder is not writable"
    fi
}

# "iterations,final_cost" from the last line of a time.dat.
last_iteration() {
    awk '{ sub(/\r$/, "") } NF >= 3 { n = $1; c = $3 }
         END { if (n != "") printf "%.0f,%s", n, c; else printf "," }' "$1"
}

# The summary's lines, from the work folder's records; names each day that
# is not ok (and each that ran more than once) on standard error and counts
# them in failed.
summary_lines() {
    local mode=classic option i day job wall last status path where runs run_status place
    for option in "${vantra_options[@]}"; do
        [ "$option" != --exact ] || mode=exact
    done
    failed=0
    echo "day,mode,status,iterations,final_cost,wall_s"
    for i in "${!days[@]}"; do
        day=${days[i]}
        job=${job_of_day[i]}
        wall=""
        last=","
        if [ -z "$job" ]; then
            status=missing
        elif ! read -r status 2>/dev/null <"$work/status/$job"; then
            status=unfinished
        else
            read -r wall 2>/dev/null <"$work/wall/$job"
            path=${job_paths[job - 1]}
            if [ "$status" == exit-0 ]; then
                if [ ! -f "$path/sizes.dat" ] ||
                    [ "$(file_signature "$path/sizes.dat")" == "${signatures[i]%%|*}" ]; then
                    status=no-results
                else
                    status=ok
                fi
            fi
            # A time.dat this run did not write belongs to an earlier one.
            if [ -f "$path/time.dat" ] &&
                [ "$(file_signature "$path/time.dat")" != "${signatures[i]#*|}" ]; then
                last=$(last_iteration "$path/time.dat")
            fi
        fi
        if [ -n "$job" ] && [ -f "$work/attempts/$job" ] && (($(wc -l <"$work/attempts/$job") > 1)); then
            runs=""
            while read -r run_status place; do
                runs+="${runs:+, }$run_status on $place"
            done <"$work/attempts/$job"
            printf 'vantra-days: %s: ran again: %s\n' "$day" "$runs" >&2
        fi
        if [ "$status" != ok ]; then
            failed=$((failed + 1))
            where=""
            if [ "$status" == unwritable ]; then
                where=" ($(cat "$work/cause/$job" 2>/dev/null))"
            elif [ -n "$job" ] && [ "$status" != unfinished ] && [ "$status" != exit-255 ]; then
                # exit-255: the day never got to its machine's vantra
                where=" (console output in $day/vantra.log)"
            fi
            printf 'vantra-days: %s: %s%s\n' "$day" "$status" "$where" >&2
        fi
        printf '%s,%s,%s,%s,%s\n' "$(csv_field "$day")" "$mode" "$status" "$last" "$wall"
    done
}

# Writes the summary as check_summary_target said; a file is replaced whole
# by a new one beside it, with the old one's permissions.
write_summary() {
    if ((summary_direct)); then
        summary_lines >"$summary" || fail "$summary: cannot write the summary"
        return
    fi
    summary_new=$(mktemp "$summary.XXXXXX") || fail "$summary: cannot write the summary"
    if [ -e "$summary" ]; then
        chmod --reference="$summary" -- "$summary_new"
    else
        chmod "$(printf '%o' $((0666 & ~$(umask))))" -- "$summary_new"
    fi
    if ! summary_lines >"$summary_new" || ! mv -f -T -- "$summary_new" "$summary"; then
        fail "$summary: cannot write the summary"
    fi
    summary_new=""
}
