# shellcheck shell=bash disable=SC2154 # the globals of vantra-days
# vantra-days on Slurm: one job array, one task per day, submitted with
# sbatch; vantra-days waits for it, runs again the tasks that their node
# failed, and cancels it when it is interrupted. Sourced by vantra-days
# after common.sh.
#
# The run's folder is in the working directory, which the nodes share; each
# task runs the batch script made of common.sh and slurm-task.sh, which
# leaves the records of common.sh there. Besides those, the folder holds
#   jobs, vantra, retries, options   what the tasks read (see slurm-task.sh)
#   starts/N       the node of every attempt of task N that started
#   task-N.out     what task N's script itself said (Slurm would read a %
#                  in the run's path as a pattern: the task opens it)

# sbatch options that would take the array out of vantra-days' hands, as
# sbatch's getopt reads them: a long one by any abbreviation (--hol is
# --hold), a short one also inside a bundle of flags (-vH).
sbatch_option_taken() { # word
    local i
    case $1 in
    --?*)
        sbatch_option_named "$1" array wrap chdir output error parsable wait hold
        return
        ;;
    -?*)
        for ((i = 1; i < ${#1}; i++)); do
            case ${1:i:1} in
            a | D | o | e | H | W) return 0 ;;
            h | O | Q | s | u | v | V) ;; # a flag: the next letter is an option too
            *) return 1 ;;                # the rest of the word is its value
            esac
        done
        ;;
    esac
    return 1
}

# Whether a word is one of the long options named, by any abbreviation.
sbatch_option_named() { # word, option names...
    local name=${1#--} option
    [[ $1 == --?* ]] || return 1
    name=${name%%=*}
    shift
    for option in "$@"; do
        [[ $option != "$name"* ]] || return 0
    done
    return 1
}

# Checks what the Slurm run needs, before anything runs; sets sbatch_words.
prepare_slurm() {
    local tool word
    for tool in sbatch squeue scontrol scancel; do
        command -v "$tool" >/dev/null || fail "$tool is not on PATH: no Slurm on this machine"
    done
    # Words, as a shell would split them at blanks, never evaluated.
    read -r -a sbatch_words <<<"$sbatch_options"
    for word in "${sbatch_words[@]}"; do
        # sbatch would take the first word that is no option for its batch
        # script, and what follows for the script's arguments.
        [[ $word == -?* && $word != -- ]] ||
            usage_error "--sbatch: '$word' is not an option; give each value with its option (--partition=long, -plong)"
        ! sbatch_option_taken "$word" || usage_error "--sbatch: '$word' is vantra-days' to set"
        # The tasks write the run's records as the user who runs vantra-days.
        ! sbatch_option_named "$word" uid gid ||
            usage_error "--sbatch: '$word': the tasks run as the user who runs vantra-days"
    done
}

# Waits a second, or less when a signal comes.
pause() {
    sleep 1 &
    wait $! 2>/dev/null
}

# The array's tasks that have not ended: task_state[N] (R running, PD
# waiting, ...) and, for one that waits, task_reason[N] (Slurm's reason);
# returns 1 when Slurm cannot be asked.
read_tasks() { # job id
    local answer task state reason
    task_state=()
    task_reason=()
    if ! answer=$(squeue -h -r -j "$1" -o '%K %t %r' 2>&1); then
        # An array that ended long ago is forgotten.
        [[ $answer == *"Invalid job id"* ]] || return 1
        answer=""
    fi
    while read -r task state reason; do
        [[ $task =~ ^[0-9]+$ ]] || continue
        task_state[$task]=$state
        task_reason[$task]=$reason
    done <<<"$answer"
}

# Reasons for waiting that the array's own request causes (more CPUs, nodes
# or time than the partition gives, a node it cannot have, a limit of the
# account): waiting does not clear them.
readonly hopeless_reasons=(PartitionConfig PartitionNodeLimit PartitionTimeLimit ReqNodeNotAvail
    BadConstraints AccountNotAllowed QOSNotAllowed InvalidAccount InvalidQOS
    DependencyNeverSatisfied AssocMaxJobsLimit AssocMaxCpuPerJobLimit AssocMaxNodePerJobLimit
    AssocMaxWallDurationPerJobLimit QOSMaxCpuPerJobLimit QOSMaxNodePerJobLimit
    QOSMaxWallDurationPerJobLimit)

# The reason of the first waiting task that cannot start, if any.
hopeless_reason() {
    local seq reason known
    for seq in "${!task_state[@]}"; do
        [ "${task_state[$seq]}" == PD ] || continue
        reason=${task_reason[$seq]-}
        for known in "${hopeless_reasons[@]}"; do
            [[ $reason != "$known"* ]] || {
                printf '%s' "$reason"
                return 0
            }
        done
    done
    return 1
}

run_days_slurm() {
    local count=${#job_paths[@]}
    ((count)) || return 0
    mkdir -p "$work/starts" && printf '%s\n' "$vantra" >"$work/vantra" &&
        printf '%s\n' "$retries" >"$work/retries" && : >"$work/options" || fail "$work: cannot write"
    if ((${#vantra_options[@]})); then
        printf '%s\0' "${vantra_options[@]}" >"$work/options" || fail "$work: cannot write"
    fi
    { printf '#!/bin/bash\n' && cat "$parts/common.sh" "$parts/slurm-task.sh"; } >"$work/task" ||
        fail "$work: cannot write"

    # Slurm requeues a task whose node fails; vantra-days one whose node
    # killed it. Ours come last: they win.
    # The job id is all sbatch --parsable prints on standard output; what
    # it says on standard error (-v, warnings) is no refusal.
    local job answer
    answer=$(cd -- "$work" && sbatch --parsable "${sbatch_words[@]}" --job-name=vantra-days \
        --array="1-$count" --requeue --chdir="$work" --output=/dev/null \
        task "$work" 2>"$work/sbatch.err" </dev/null)
    local sbatch_status=$?
    job=${answer%%;*}
    if ((sbatch_status != 0)) || ! [[ $job =~ ^[0-9]+$ ]]; then
        answer=$(grep -m 1 'error:' "$work/sbatch.err" || grep -m 1 . "$work/sbatch.err" ||
            grep -m 1 . <<<"$answer")
        fail "sbatch refused the array: ${answer#sbatch: error: }"
    fi

    # Each task's attempts so far as vantra-days counts them: those it
    # requeued and those that started.
    local -A settled=() requeued=() task_state=() task_reason=() unseen=()
    local seq status kind attempts starts done_count running waiting unreadable=0 progress=0
    local cancelled=0 wait_for_end cancelled_tasks=() reason hopeless_polls=0 stuck=""
    while :; do
        if ((interrupted)) || [ -n "$stuck" ] && ((!cancelled)); then
            cancelled=1
            ((!progress)) || printf '\n' >&2
            progress=0
            [ -z "$stuck" ] ||
                printf 'vantra-days: Slurm job %s cannot start: %s (what --sbatch asks for, the cluster does not give); cancelled\n' \
                    "$job" "$stuck" >&2
            if ! scancel "$job" 2>/dev/null; then
                # Slurm does not answer (each question then takes its
                # timeout): what ended is known, the rest is unfinished.
                printf 'vantra-days: scancel %s failed: the array may still run\n' "$job" >&2
                break
            fi
            read_tasks "$job" || true
            cancelled_tasks=("${!task_state[@]}")
            for seq in "${cancelled_tasks[@]}"; do
                settled[$seq]=1
            done
        fi
        if ! read_tasks "$job"; then
            # The controller may be busy or restarting: wait for it, unless
            # the array is cancelled already.
            ((!cancelled)) || break
            unreadable=$((unreadable + 1))
            ((unreadable != 60)) ||
                printf '\nvantra-days: squeue has not answered for a minute; still waiting for array %s (Ctrl-C cancels it)\n' \
                    "$job" >&2
            pause
            continue
        fi
        unreadable=0
        # A reason seen for a few seconds running, not one of a moment (a
        # node that is coming back).
        if ((!cancelled)) && reason=$(hopeless_reason); then
            hopeless_polls=$((hopeless_polls + 1))
            if ((hopeless_polls >= 5)); then
                stuck=$reason
                continue
            fi
        else
            hopeless_polls=0
        fi
        done_count=0 running=0 waiting=0
        for seq in $(seq "$count"); do
            if [ -n "${settled[$seq]+set}" ]; then
                done_count=$((done_count + 1))
                continue
            fi
            case ${task_state[$seq]-ended} in
            ended) ;;
            R | CG) running=$((running + 1)) && continue ;;
            *) waiting=$((waiting + 1)) && continue ;;
            esac
            # Not in the queue, never started, no outcome: give Slurm's
            # answers some time to show it before it counts as lost.
            if ((!cancelled)) && [ ! -e "$work/status/$seq" ] && [ ! -s "$work/starts/$seq" ] &&
                ((${unseen[$seq]:=0} < 30)); then
                unseen[$seq]=$((unseen[$seq] + 1))
                waiting=$((waiting + 1))
                continue
            fi
            ((!cancelled)) || {
                settled[$seq]=1
                continue
            }
            # Ended: by its own outcome, or without one (killed, lost).
            if ! read -r status 2>/dev/null <"$work/status/$seq"; then
                status=unfinished
                record_attempt "$work" "$seq" unfinished "$(tail -n 1 "$work/starts/$seq" 2>/dev/null || echo Slurm)"
                rm -f "$work/status/$seq"
            fi
            kind=$(kind_of_status "$status")
            starts=0
            [ ! -f "$work/starts/$seq" ] || starts=$(wc -l <"$work/starts/$seq")
            attempts=$((${requeued[$seq]:-0} + 1))
            ((starts <= attempts)) || attempts=$starts
            if [ "$kind" == host ] && ((attempts <= retries)) &&
                rm -f "$work/status/$seq" && scontrol requeue "${job}_$seq" 2>/dev/null; then
                requeued[$seq]=$((${requeued[$seq]:-0} + 1))
                waiting=$((waiting + 1))
                continue
            fi
            settled[$seq]=1
            done_count=$((done_count + 1))
        done
        if [ -t 2 ]; then
            printf '\rvantra-days: Slurm job %s: %d of %d days done, %d running, %d waiting ' \
                "$job" "$done_count" "$count" "$running" "$waiting" >&2
            progress=1
        fi
        ((done_count < count)) || break
        pause
    done
    ((!progress)) || printf '\n' >&2
    # Cancelled tasks take a moment to end; nothing of the run outlives it
    # unless Slurm is slow to end them.
    for ((wait_for_end = 0; ${#cancelled_tasks[@]} && wait_for_end < 20; wait_for_end++)); do
        read_tasks "$job" || break
        ((${#task_state[@]})) || break
        sleep 0.5
    done
    # What a cancelled task said as it went is not its day's outcome.
    for seq in "${cancelled_tasks[@]}"; do
        rm -f "$work/status/$seq"
    done
    if ((!cancelled)) && [ -z "$(ls -A "$work/starts")" ]; then
        printf 'vantra-days: no task of array %s started; is %s on a file system the nodes share?\n' \
            "$job" "$PWD" >&2
    fi
}
