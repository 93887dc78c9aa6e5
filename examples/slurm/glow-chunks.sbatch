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
# Exit codes: effect-host's (0 done, 1 a frame failed, 143 cancelled, ...);
# 0 for an index past the range; 2 for a bad command line or no array index;
# 127 when there is no effect-host to run.
#
# The lines below are defaults that options given to sbatch override. A task
# gets a whole node, as effect-host spreads each frame over every core;
# `sbatch --oversubscribe --cpus-per-task=C ...` shares nodes instead.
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
