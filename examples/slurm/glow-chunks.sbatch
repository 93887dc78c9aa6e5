#!/bin/bash
# One chunk of a frame range per task of a Slurm job array:
#
#   sbatch --array=0-N glow-chunks.sbatch FIRST-LAST PER_TASK RENDER_OPTIONS...
#
# Task i renders FIRST + i*PER_TASK onward, PER_TASK frames at most and none
# past LAST, with `effect-host render RENDER_OPTIONS --frames START-END
# --skip-existing --keep-going`; N = ceil((LAST - FIRST + 1) / PER_TASK) - 1.
# Tasks run in the folder sbatch was called from, so relative names there
# must be on storage every node sees at the same path. effect-host is
# $EFFECT_HOST, else the one on PATH.
#
# The array holds every task 0 to N (indices past N render nothing), or it
# re-runs chosen tasks (--array=3, --array=1,3, --array=2-4): indices all
# within 0 to N, other than a run 0-K short of N, which is a whole run cut
# short. Any other array (1-based, stepped past N, too short) would give
# frames to no task: every task fails at once, naming those frames and the
# --array that covers them. To re-run tasks 0-K together, end the range at
# task K's last frame. A task requeued by Slurm is of the same array. Without
# SLURM_ARRAY_TASK_MIN, _MAX, _STEP and _COUNT (a task run by hand) there is
# no array to check.
#
# Exit codes: effect-host's (0 done, 1 a frame failed, 143 cancelled, ...);
# 0 for an index past the range; 2 for a bad command line, no array index
# or an array that leaves frames out; 127 when there is no effect-host to run.
#
# The lines below are defaults that options given to sbatch override. A task
# gets a whole node, as effect-host spreads each frame over every core;
# `sbatch --oversubscribe --cpus-per-task=C --mem=M ...` shares nodes instead
# (a task that asks for no memory takes all of a node's, and runs alone).
#SBATCH --job-name=glow
#SBATCH --output=glow-%A_%a.log
#SBATCH --open-mode=append
#SBATCH --exclusive

set -euo pipefail

usage="usage: sbatch --array=0-N glow-chunks.sbatch FIRST-LAST PER_TASK RENDER_OPTIONS..."
refuse() {
  echo "glow-chunks: $1" >&2
  exit "${2:-2}"
}

# A frame number as effect-host takes it: 32 bits, negative ones too, and no
# octal reading of leading zeros.
frame_number() {
  [[ $1 =~ ^(-?)([0-9]{1,10})$ ]] || return 1
  local value=$((10#${BASH_REMATCH[2]}))
  ((value <= 2147483647)) || return 1
  echo "${BASH_REMATCH[1]}$value"
}

(($# >= 2)) || refuse "$usage"
range=$1 per_task=$2
shift 2
if [[ $range =~ ^(-?[0-9]+)-(-?[0-9]+)$ ]] &&
  first=$(frame_number "${BASH_REMATCH[1]}") && last=$(frame_number "${BASH_REMATCH[2]}"); then
  ((first <= last)) || refuse "frame range $range counts down: give FIRST-LAST with FIRST <= LAST"
else
  refuse "frame range '$range' is not FIRST-LAST (e.g. 1001-1240 or -10--1; frames within ±2147483647)"
fi
if [[ $per_task =~ ^[0-9]{1,10}$ ]] && ((10#$per_task >= 1)); then
  per_task=$((10#$per_task))
else
  refuse "frames per task '$per_task' is not a whole number of 1 or more"
fi

# effect-host refuses an option given twice: the user's own ones stand. Help
# or the version would take the place of the render in every task.
skip_existing=yes keep_going=yes
for arg in "$@"; do
  case $arg in
    --frames | --frames=*) refuse "leave --frames out of the render options: each task adds its own" ;;
    -h | --help | help)
      refuse "leave $arg out of the render options: every task would print help and render nothing" ;;
    -V | --version)
      refuse "leave $arg out of the render options: every task would print the version and render nothing" ;;
    --skip-existing) skip_existing= ;;
    --keep-going) keep_going= ;;
  esac
done

last_index=$(((last - first) / per_task))
index=${SLURM_ARRAY_TASK_ID:-}
[[ -n $index ]] ||
  refuse "not a task of a job array: submit with sbatch --array=0-$last_index (frames $range, $per_task per task)"
[[ $index =~ ^[0-9]{1,10}$ ]] || refuse "array index '$index' is not a whole number"
index=$((10#$index))

# The frames of tasks $1 to $2, as effect-host lists them.
task_frames() {
  local from=$((first + $1 * per_task)) to=$((first + ($2 + 1) * per_task - 1))
  ((to < last)) || to=$last
  if ((from == to)); then echo "$from"; else echo "$from-$to"; fi
}

# The frames an array of the indices MIN, MIN + STEP, ... MAX gives to no
# task, as a list cut after five runs.
missing_frames() {
  local min=$1 max=$2 step=$3 runs=() task
  add_run() {
    local to=$(($2 < last_index ? $2 : last_index))
    if (($1 <= to && ${#runs[@]} < 6)); then runs+=("$(task_frames "$1" "$to")"); fi
  }
  add_run 0 $((min - 1))
  for ((task = min; step > 1 && task < max && task < last_index && ${#runs[@]} < 6; task += step)); do
    add_run $((task + 1)) $((task + step - 1))
  done
  add_run $((max + 1)) "$last_index"
  if ((${#runs[@]} <= 5)); then
    (IFS=,; echo "${runs[*]}")
    return
  fi
  local covered=0 last_size=$((last - first - last_index * per_task + 1))
  if ((min <= last_index)); then
    covered=$(((((max < last_index ? max : last_index) - min) / step + 1) * per_task))
    (((last_index - min) % step || last_index > max)) || covered=$((covered - per_task + last_size))
  fi
  (IFS=,; echo "${runs[*]:0:5},... ($((last - first + 1 - covered)) frames)")
}

# Slurm tells every task the same first and last index, step and count of
# its array, so an array that leaves frames out fails in every task before
# any renders. Without them (a task run by hand) there is nothing to check.
check_array() {
  local name variable
  for name in MIN MAX STEP COUNT; do
    variable=SLURM_ARRAY_TASK_$name
    [[ ${!variable:-} =~ ^[0-9]{1,10}$ ]] || refuse "$variable='${!variable:-}' is not a whole number"
  done
  local min=$((10#$SLURM_ARRAY_TASK_MIN)) max=$((10#$SLURM_ARRAY_TASK_MAX))
  local step=$((10#$SLURM_ARRAY_TASK_STEP)) count=$((10#$SLURM_ARRAY_TASK_COUNT))
  local whole="frames $range, $per_task per task, are tasks 0-$last_index" covering="--array=0-$last_index"
  if ((last_index == 0)); then whole="frames $range are task 0" covering="--array=0"; fi
  local array
  if ((count == max - min + 1)); then
    # Every index from min to max: every task, or chosen ones unless they
    # are a run from 0 that stops short.
    ((min == 0 && max >= last_index)) && return
    ((max <= last_index && (min > 0 || count == 1))) && return
    step=1 array=$min
    ((max == min)) || array+="-$max"
  elif ((max <= last_index)); then
    return
  elif ((step > 1 && min + (count - 1) * step == max)); then
    array=$min-$max:$step
  else
    # A list (Slurm's step is the one written after a colon, else 1): which
    # tasks it lacks cannot be told from its ends and count.
    refuse "the array's $count indices from $min to $max run past task $last_index and may leave frames to no task ($whole): submit with $covering"
  fi
  refuse "frames $(missing_frames "$min" "$max" "$step") go to no task of --array=$array ($whole): submit with $covering"
}
if [[ -n ${SLURM_ARRAY_TASK_MIN:-}${SLURM_ARRAY_TASK_MAX:-}${SLURM_ARRAY_TASK_STEP:-}${SLURM_ARRAY_TASK_COUNT:-} ]]; then
  check_array
fi

if ((index > last_index)); then
  echo "glow-chunks: task $index starts past frame $last (the last task is $last_index): nothing to render"
  exit 0
fi
start=$((first + index * per_task))
end=$((start + per_task - 1 < last ? start + per_task - 1 : last))

node=${SLURMD_NODENAME:-$HOSTNAME}
if [[ -n ${EFFECT_HOST:-} ]]; then
  host=$EFFECT_HOST
  [[ -f $host && -x $host ]] || refuse "EFFECT_HOST=$host is not an executable file" 127
else
  host=$(command -v effect-host) ||
    refuse "effect-host is not on PATH on $node: set EFFECT_HOST to its full path" 127
fi

echo "glow-chunks: task $index of job ${SLURM_ARRAY_JOB_ID:-?} on $node: frames $start-$end"
sequence=(--frames "$start-$end")
if [[ -n $skip_existing ]]; then sequence+=(--skip-existing); fi
if [[ -n $keep_going ]]; then sequence+=(--keep-going); fi
exec "$host" render "$@" "${sequence[@]}"
