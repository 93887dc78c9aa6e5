#!/usr/bin/env bash
# The job script's command line and chunks, without Slurm: it runs as a task
# would (SLURM_ARRAY_TASK_ID set) with a stand-in effect-host that prints the
# arguments it was given.
#   glow_chunks_arguments_test.sh JOB_SCRIPT
set -euo pipefail

job_script=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/glow-chunks.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
printf '#!/bin/sh\nprintf ran:; printf " [%%s]" "$@"; echo\n' >"$tmp/effect-host"
chmod +x "$tmp/effect-host"

failures=0
array=()
# run INDEX EXIT_CODE EXPECTED_OUTPUT ARGUMENTS...: INDEX - leaves the task's
# index unset; the output is standard output and error together. The task
# is of no array Slurm described, as when run by hand, unless in_array set one.
run() {
  local index=$1 code=$2 expected=$3 output status=0
  shift 3
  local task=(SLURM_ARRAY_TASK_ID="$index")
  [[ $index != - ]] || task=(-u SLURM_ARRAY_TASK_ID)
  output=$(cd "$tmp" && env -u SLURM_ARRAY_JOB_ID -u SLURMD_NODENAME -u SLURM_ARRAY_TASK_MIN \
    -u SLURM_ARRAY_TASK_MAX -u SLURM_ARRAY_TASK_STEP -u SLURM_ARRAY_TASK_COUNT "${array[@]}" \
    "${task[@]}" bash "$job_script" "$@" 2>&1) || status=$?
  if [[ $status != "$code" || $output != "$expected" ]]; then
    echo "FAIL: task $index${array[*]:+ of ${array[*]}} of '$*': exit $status, expected $code"
    echo "  got:      ${output//$'\n'/$'\n'            }"
    echo "  expected: ${expected//$'\n'/$'\n'            }"
    failures=$((failures + 1))
  fi
}

# in_array MIN MAX STEP COUNT INDEX ...: run's arguments after the four that
# Slurm gives every task of an array.
in_array() {
  array=(SLURM_ARRAY_TASK_MIN="$1" SLURM_ARRAY_TASK_MAX="$2" SLURM_ARRAY_TASK_STEP="$3"
    SLURM_ARRAY_TASK_COUNT="$4")
  shift 4
  run "$@"
  array=()
}

export EFFECT_HOST=$tmp/effect-host
chunk() {
  printf 'glow-chunks: task %s of job ? on %s: frames %s\nran: [render] [-o] [o.####.exr] [--frames] [%s] [--skip-existing] [--keep-going]' \
    "$1" "$HOSTNAME" "$2" "$2"
}

# Chunks of a range: the last one short, leading zeros as decimals, negative frames.
run 0 0 "$(chunk 0 1001-1050)" 1001-1240 50 -o o.####.exr
run 3 0 "$(chunk 3 1151-1200)" 1001-1240 50 -o o.####.exr
run 4 0 "$(chunk 4 1201-1240)" 1001-1240 50 -o o.####.exr
run 1 0 "$(chunk 1 10-11)" 0008-0012 02 -o o.####.exr
run 09 0 "$(chunk 9 19-19)" 1-19 2 -o o.####.exr
run 2 0 "$(chunk 2 -2--1)" -10--1 4 -o o.####.exr
run 1 0 "$(chunk 1 1-3)" -3-3 4 -o o.####.exr
run 0 0 "$(chunk 0 7-7)" 7-7 50 -o o.####.exr
run 0 0 "$(chunk 0 2147483600-2147483647)" 2147483600-2147483647 1000 -o o.####.exr

# An index past the range renders nothing and succeeds.
past="glow-chunks: task 5 starts past frame 1240 (the last task is 4): nothing to render"
run 5 0 "$past" 1001-1240 50 -o o.####.exr
run 999999 0 "${past//task 5/task 999999}" 1001-1240 50 -o o.####.exr

# The render options pass through as given; the script's own are not doubled.
run 0 0 "glow-chunks: task 0 of job ? on $HOSTNAME: frames 1-2
ran: [render] [-i] [a b.exr] [--keep-going] [--set] [Radius=80] [--frames] [1-2] [--skip-existing]" \
  1-5 2 -i "a b.exr" --keep-going --set Radius=80
run 0 0 "glow-chunks: task 0 of job ? on $HOSTNAME: frames 1-2
ran: [render] [--skip-existing] [--keep-going] [--frames] [1-2]" 1-5 2 --skip-existing --keep-going

# Arrays that hold every task or re-run chosen ones: the task renders its
# chunk. MIN MAX STEP COUNT as Slurm gives them: --array=0,2,4 is step 1.
in_array 0 5 1 6 3 0 "$(chunk 3 7-8)" 1-12 2 -o o.####.exr     # 0-5
in_array 0 9 1 10 2 0 "$(chunk 2 9-12)" 1-12 4 -o o.####.exr   # 0-9, tasks 3-9 past the range
in_array 3 3 1 1 3 0 "$(chunk 3 7-8)" 1-12 2 -o o.####.exr     # 3
in_array 0 0 1 1 0 0 "$(chunk 0 1-4)" 1-12 4 -o o.####.exr     # 0
in_array 1 3 1 2 3 0 "$(chunk 3 7-8)" 1-12 2 -o o.####.exr     # 1,3
in_array 0 4 1 3 4 0 "$(chunk 4 9-10)" 1-12 2 -o o.####.exr    # 0,2,4
in_array 0 4 2 3 2 0 "$(chunk 2 5-6)" 1-12 2 -o o.####.exr     # 0-4:2
in_array 2 5 1 4 5 0 "$(chunk 5 11-12)" 1-12 2 -o o.####.exr   # 2-5
in_array 1 2 1 2 1 0 "$(chunk 1 5-8)" 1-12 4 -o o.####.exr     # 1-2
in_array 0 0 1 1 0 0 "$(chunk 0 1-4)" 1-4 4 -o o.####.exr      # 0, the only task

# Arrays that leave frames to no task: every task refuses at once, naming
# them and the array that covers them.
covering="(frames 1-12, 2 per task, are tasks 0-5): submit with --array=0-5"
for index in 0 6 10; do
  in_array 0 10 2 6 "$index" 2 "glow-chunks: frames 3-4,7-8,11-12 go to no task of --array=0-10:2 $covering" \
    1-12 2 -o o.####.exr
done
covering="(frames 1-12, 4 per task, are tasks 0-2): submit with --array=0-2"
for index in 1 3; do
  in_array 1 3 1 3 "$index" 2 "glow-chunks: frames 1-4 go to no task of --array=1-3 $covering" \
    1-12 4 -o o.####.exr
done
in_array 0 1 1 2 0 2 "glow-chunks: frames 9-12 go to no task of --array=0-1 $covering" 1-12 4 -o o.####.exr
in_array 3 3 1 1 3 2 "glow-chunks: frames 1-12 go to no task of --array=3 $covering" 1-12 4 -o o.####.exr
in_array 0 9 1 2 0 2 "glow-chunks: the array's 2 indices from 0 to 9 run past task 2 and may leave frames to no task $covering" \
  1-12 4 -o o.####.exr # 0,9
in_array 1 3 1 3 1 2 "glow-chunks: frames -10--7 go to no task of --array=1-3 (frames -10--1, 4 per task, are tasks 0-2): submit with --array=0-2" \
  -10--1 4 -o o.####.exr
in_array 1 3 1 3 1 2 "glow-chunks: frames 1-4 go to no task of --array=1-3 (frames 1-4 are task 0): submit with --array=0" \
  1-4 4 -o o.####.exr
# Past five runs the list is cut: 64 of frames 1-97 (the last chunk one frame) are missed.
in_array 0 60 3 21 0 2 "glow-chunks: frames 3-6,9-12,15-18,21-24,27-30,... (64 frames) go to no task of --array=0-60:3 (frames 1-97, 2 per task, are tasks 0-48): submit with --array=0-48" \
  1-97 2 -o o.####.exr
in_array 0 5 1 x 0 2 "glow-chunks: SLURM_ARRAY_TASK_COUNT='x' is not a whole number" 1-12 2 -o o.####.exr
in_array 0 '' '' '' 0 2 "glow-chunks: SLURM_ARRAY_TASK_MAX='' is not a whole number" 1-12 2 -o o.####.exr

# Refusals: one line, exit 2, nothing run.
usage="glow-chunks: usage: sbatch --array=0-N glow-chunks.sbatch FIRST-LAST PER_TASK RENDER_OPTIONS..."
run 0 2 "$usage"
run 0 2 "$usage" 1-5
for range in 5-1 1-5-7 1 a-b 1-2147483648 -2147483648-0 1-12345678901; do
  if [[ $range == 5-1 ]]; then
    message="glow-chunks: frame range 5-1 counts down: give FIRST-LAST with FIRST <= LAST"
  else
    message="glow-chunks: frame range '$range' is not FIRST-LAST (e.g. 1001-1240 or -10--1; frames within ±2147483647)"
  fi
  run 0 2 "$message" "$range" 2 -o o.####.exr
done
for per_task in 0 -1 x 2.5 '' 12345678901; do
  run 0 2 "glow-chunks: frames per task '$per_task' is not a whole number of 1 or more" \
    1-5 "$per_task" -o o.####.exr
done
for option in --frames --frames=1-3; do
  run 0 2 "glow-chunks: leave --frames out of the render options: each task adds its own" \
    1-5 2 -o o.####.exr "$option"
done
for option in -h --help help; do
  run 0 2 "glow-chunks: leave $option out of the render options: every task would print help and render nothing" \
    1-5 2 -o o.####.exr "$option"
done
for option in -V --version; do
  run 0 2 "glow-chunks: leave $option out of the render options: every task would print the version and render nothing" \
    1-5 2 "$option" -o o.####.exr
done
run - 2 "glow-chunks: not a task of a job array: submit with sbatch --array=0-4 (frames 1001-1240, 50 per task)" \
  1001-1240 50 -o o.####.exr
run x 2 "glow-chunks: array index 'x' is not a whole number" 1-5 2 -o o.####.exr

# No effect-host to run.
EFFECT_HOST=$tmp/missing run 0 127 "glow-chunks: EFFECT_HOST=$tmp/missing is not an executable file" \
  1-5 2 -o o.####.exr
EFFECT_HOST=$tmp run 0 127 "glow-chunks: EFFECT_HOST=$tmp is not an executable file" \
  1-5 2 -o o.####.exr
EFFECT_HOST='' PATH=/nonexistent:/usr/bin:/bin run 0 127 \
  "glow-chunks: effect-host is not on PATH on $HOSTNAME: set EFFECT_HOST to its full path" \
  1-5 2 -o o.####.exr
EFFECT_HOST='' PATH=$tmp:/usr/bin:/bin run 0 0 "$(chunk 0 1-2)" 1-5 2 -o o.####.exr

((failures == 0)) || exit 1
echo "passed"
