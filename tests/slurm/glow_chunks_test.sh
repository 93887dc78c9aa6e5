#!/usr/bin/env bash
# Runs the shipped job script as Slurm job arrays on a single-node Slurm that
# lives in one temporary folder: munged, slurmctld and slurmd in the
# foreground, on 127.0.0.1 and ports of their own, stopped by their PIDs.
#   glow_chunks_test.sh JOB_SCRIPT EFFECT_HOST FRAME_FILES
# Exit 77 (skipped) without root or the Slurm commands, except in CI.
set -euo pipefail

job_script=$1 effect_host=$2 frame_files=$3

skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: $1; CI must run this test (.ci/run installs Slurm)"
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}
missing=()
for command in munged slurmctld slurmd sbatch scontrol scancel squeue sinfo; do
  command -v "$command" >/dev/null || missing+=("$command")
done
if ((${#missing[@]})); then
  skip "no ${missing[*]}: to run it, as root: apt-get install slurmctld slurmd slurm-client munge (with systemd this starts their services too), then ctest -R slurm"
fi
[[ $(id -u) == 0 ]] || skip "the Slurm daemons need root: run ctest -R slurm as root"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/glow-slurm.XXXXXX")
declare -A daemons=()
jobs_submitted=()

stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cleanup() {
  set +e
  if [[ -n ${daemons[slurmctld]:-} ]] && ((${#jobs_submitted[@]})); then
    scancel "${jobs_submitted[@]}" 2>/dev/null
    local deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)) && [[ -n $(squeue -h -o %i 2>/dev/null) ]]; do sleep 0.1; done
  fi
  for daemon in slurmd slurmctld munged; do
    [[ -n ${daemons[$daemon]:-} ]] && stop_pid "${daemons[$daemon]}"
  done
  # A job step outlives a stopped slurmd; this cluster's ones carry its SLURM_CONF.
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/} pid=${pid%/environ}
    [[ $pid != "$$" && $pid != "$BASHPID" ]] &&
      grep -qzxF "SLURM_CONF=$tmp/slurm.conf" "$environ" 2>/dev/null &&
      stop_pid "$pid"
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*"
  for log in "$tmp"/log/*.log; do
    [[ -f $log ]] && { echo "--- ${log##*/}"; tail -n 15 "$log"; }
  done
  exit 1
}

# --------------------------------------------------------------- the cluster

# A port nobody has open on any address, from /proc so no tool is needed.
port_free() {
  local hex
  hex=$(printf '%04X' "$1")
  ! grep -qE "^ *[0-9]+: [0-9A-F]+:$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
ctld_port=
for _ in $(seq 50); do
  port=$((20000 + RANDOM % 40000))
  if port_free "$port" && port_free $((port + 1)); then
    ctld_port=$port
    break
  fi
done
[[ -n $ctld_port ]] || fail "no two free ports next to each other"

# munged refuses a socket whose folders are not searchable by everyone.
chmod 711 "$tmp"
mkdir -m 711 "$tmp/munge"
mkdir -m 700 "$tmp/key" "$tmp/state" "$tmp/spool" "$tmp/log"
head -c 1024 /dev/urandom >"$tmp/key/munge.key"
chmod 400 "$tmp/key/munge.key"

# A requeued task waits cred_expire seconds (120 by default) before it may
# start again. Memory counts as a resource, as it does by default: tasks that
# ask for part of it share the node, the others take it whole.
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=glowtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$((ctld_port + 1))
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket,cred_expire=10
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=10
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=512 State=UNKNOWN
PartitionName=glow Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF

munged -F --socket="$tmp/munge/socket" --key-file="$tmp/key/munge.key" \
  --pid-file="$tmp/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/munged.seed" \
  >>"$tmp/log/munged.log" 2>&1 &
daemons[munged]=$!
for _ in $(seq 100); do
  [[ -S $tmp/munge/socket ]] && break
  sleep 0.1
done
[[ -S $tmp/munge/socket ]] || fail "munged did not start"

slurmctld -D -i >"$tmp/log/slurmctld.out" 2>&1 &
daemons[slurmctld]=$!
slurmd -D -N localhost >"$tmp/log/slurmd.out" 2>&1 &
daemons[slurmd]=$!
deadline=$((SECONDS + 30))
until [[ $(sinfo -h -n localhost -o %t 2>/dev/null) == idle ]]; do
  ((SECONDS < deadline)) || fail "the node did not come up idle within 30 seconds"
  sleep 0.1
done

# ------------------------------------------------------------------ helpers

submit() {
  REPLY=$(sbatch --parsable "$@") || fail "sbatch $* was refused"
  REPLY=${REPLY%%;*}
  jobs_submitted+=("$REPLY")
}

# One line per task of a job: its index (- outside an array), state and exit code.
task_states() {
  local line task state code
  scontrol -o show job "$1" 2>/dev/null | while read -r line; do
    task=- state='?' code='?'
    if [[ $line =~ ArrayTaskId=([^ ]+) ]]; then task=${BASH_REMATCH[1]}; fi
    if [[ $line =~ JobState=([^ ]+) ]]; then state=${BASH_REMATCH[1]}; fi
    if [[ $line =~ \ ExitCode=([^ ]+) ]]; then code=${BASH_REMATCH[1]}; fi
    echo "$task $state $code"
  done | sort -n
}

# Until every task of the job has ended.
wait_job() {
  local states deadline=$((SECONDS + 240))
  while ((SECONDS < deadline)); do
    states=$(task_states "$1")
    if [[ -n $states ]] && ! grep -qvE ' (COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY) ' \
      <<<"$states"; then
      return 0
    fi
    sleep 0.1
  done
  fail "job $1 did not end within 4 minutes: $(task_states "$1" | tr '\n' ',')"
}

expect_states() {
  local got
  got=$(task_states "$1")
  [[ $got == "$2" ]] || fail "job $1: expected tasks '${2//$'\n'/, }', got '${got//$'\n'/, }'"
}

expect_log() {
  local log=glow-$1_$2.log
  [[ -f $log ]] || fail "no log $log"
  grep -qF -- "$3" "$log" || fail "$log lacks '$3': $(cat "$log")"
}

# Every task of an array failed with exit code 2 and logged the refusal.
expect_refused() {
  local job=$1 tasks=$2 line=$3 task states=""
  for task in $tasks; do states+="$task FAILED 2:0"$'\n'; done
  expect_states "$job" "${states%$'\n'}"
  for task in $tasks; do expect_log "$job" "$task" "$line"; done
}

# Inode and modification time of each file, to show which ones a run left alone.
file_stamps() { stat -c '%n %i %y' "$@"; }

# Whole frames; a write in progress has a hidden temporary name.
frames_in() { find "$1" -name 'glow.*.exr' | wc -l; }

no_temporary_files() {
  local left
  left=$(find "$1" -name '.*.tmp-*')
  [[ -z $left ]] || fail "temporary files left in $1: $left"
}

# ------------------------------------------------------------------- frames

export EFFECT_HOST=$effect_host
shot=$tmp/shot
mkdir -p "$shot/out" "$shot/single" "$shot/bin"
cd "$shot"
"$frame_files" plates "plate.%04d.exr" 1 12 64 36 || fail "cannot write the plates"
printf '{"matchName": "KSVL", "params": {"1": 14.0, "2": 1.4}}\n' >look.json
render_options=(-i plate.####.exr -o out/glow.####.exr --project look.json)

# Frames 1-5 in chunks of 2 take tasks 0-2; task 3 lies past the range.
submit --array=0-3 "$job_script" 1-5 2 "${render_options[@]}"
array_job=$REPLY
for frame in 1 2 3 4 5; do
  "$effect_host" render -i "plate.000$frame.exr" -o "single/glow.000$frame.exr" \
    --project look.json >/dev/null || fail "single render of frame $frame failed"
done
wait_job "$array_job"
expect_states "$array_job" "0 COMPLETED 0:0
1 COMPLETED 0:0
2 COMPLETED 0:0
3 COMPLETED 0:0"
expect_log "$array_job" 0 "rendered 2 frames (1-2)"
expect_log "$array_job" 1 "rendered 2 frames (3-4)"
expect_log "$array_job" 2 "rendered 1 frame (5)"
expect_log "$array_job" 3 "task 3 starts past frame 5 (the last task is 2): nothing to render"
written=$(cd out && find . -mindepth 1 -printf '%P ' | tr ' ' '\n' | sort | tr '\n' ' ')
[[ $written == "glow.0001.exr glow.0002.exr glow.0003.exr glow.0004.exr glow.0005.exr " ]] ||
  fail "the array wrote $written"
pairs=()
for frame in 1 2 3 4 5; do pairs+=("single/glow.000$frame.exr" "out/glow.000$frame.exr"); done
"$frame_files" same "${pairs[@]}" || fail "a frame of the array differs from its single render"

# A deleted frame's task run again renders that frame only, with effect-host
# found on PATH through a link.
rm out/glow.0003.exr
kept=$(file_stamps out/glow.000[1245].exr)
ln -s "$effect_host" bin/effect-host
EFFECT_HOST='' PATH="$shot/bin:$PATH" submit --array=1 "$job_script" 1-5 2 "${render_options[@]}"
rerun_job=$REPLY

# A submission without --array is refused before anything is rendered.
submit "$job_script" 1-5 2 "${render_options[@]}"
plain_job=$REPLY

wait_job "$rerun_job"
expect_states "$rerun_job" "1 COMPLETED 0:0"
expect_log "$rerun_job" 1 "rendered 1 of 2 frames (3-4)"
expect_log "$rerun_job" 1 "1 skipped"
[[ $(file_stamps out/glow.000[1245].exr) == "$kept" ]] || fail "the re-run touched frames it had"
"$frame_files" same single/glow.0003.exr out/glow.0003.exr || fail "the re-rendered frame differs"

wait_job "$plain_job"
expect_states "$plain_job" "- FAILED 2:0"
plain_log=$(ls glow-"$plain_job"_*.log) || fail "job $plain_job left no log"
grep -qF "not a task of a job array: submit with sbatch --array=0-2" "$plain_log" ||
  fail "$plain_log: $(cat "$plain_log")"

# Arrays that would give frames of 1-12 to no task: a stepped one, a 1-based
# one and one too short. Each fails in every task before any renders. These
# tasks share the node as the README shows, so that they run together.
mkdir wrong twelve
shared=(--oversubscribe --cpus-per-task=1 --mem=32M)
submit "${shared[@]}" --array=0-10:2 "$job_script" 1-12 2 -i plate.####.exr -o wrong/glow.####.exr
stepped_job=$REPLY
submit "${shared[@]}" --array=1-3 "$job_script" 1-12 4 -i plate.####.exr -o wrong/glow.####.exr
one_based_job=$REPLY
submit "${shared[@]}" --array=0-1 "$job_script" 1-12 4 -i plate.####.exr -o wrong/glow.####.exr
short_job=$REPLY
# The array the refusals name renders every frame.
twelve_options=(-i plate.####.exr -o twelve/glow.####.exr --project look.json)
submit "${shared[@]}" --array=0-2 "$job_script" 1-12 4 "${twelve_options[@]}"
twelve_job=$REPLY

covers="(frames 1-12, 4 per task, are tasks 0-2): submit with --array=0-2"
wait_job "$stepped_job"
expect_refused "$stepped_job" "0 2 4 6 8 10" \
  "frames 3-4,7-8,11-12 go to no task of --array=0-10:2 (frames 1-12, 2 per task, are tasks 0-5): submit with --array=0-5"
wait_job "$one_based_job"
expect_refused "$one_based_job" "1 2 3" "frames 1-4 go to no task of --array=1-3 $covers"
wait_job "$short_job"
expect_refused "$short_job" "0 1" "frames 9-12 go to no task of --array=0-1 $covers"
(($(frames_in wrong) == 0)) || fail "a refused array rendered frames: $(ls wrong)"

wait_job "$twelve_job"
expect_states "$twelve_job" "0 COMPLETED 0:0
1 COMPLETED 0:0
2 COMPLETED 0:0"
(($(frames_in twelve) == 12)) || fail "--array=0-2 wrote $(frames_in twelve) of 12 frames"
pairs=()
for frame in 1 2 3 4 5; do pairs+=("single/glow.000$frame.exr" "twelve/glow.000$frame.exr"); done
"$frame_files" same "${pairs[@]}" || fail "a frame of --array=0-2 differs from its single render"

# Chosen tasks run again, and one requeued by Slurm, render only the frames
# deleted from their chunks. A requeued task waits out cred_expire before it
# may start again: the jobs below run meanwhile.
rm twelve/glow.0002.exr twelve/glow.0006.exr twelve/glow.0010.exr
kept=(twelve/glow.000[134578].exr twelve/glow.001[12].exr)
kept_stamps=$(file_stamps "${kept[@]}")
submit "${shared[@]}" --array=0,2 "$job_script" 1-12 4 "${twelve_options[@]}"
chosen_job=$REPLY
scontrol requeue "${twelve_job}_1" || fail "scontrol requeue ${twelve_job}_1 was refused"

# A failed frame fails its task, and the log lists it for a re-run.
mkdir broken
cp plate.000[35].exr broken/
head -c 300 plate.0004.exr >broken/plate.0004.exr
submit --array=0 "$job_script" 3-5 3 -i broken/plate.####.exr -o broken/glow.####.exr
broken_job=$REPLY

# A task cancelled mid-render and submitted again carries on where it stopped.
frames=32
"$frame_files" plates "still.%d.exr" 1 1 384 216 || fail "cannot write the still plate"
"$effect_host" render -i still.1.exr -o single/still-glow.exr >/dev/null ||
  fail "single render of the still plate failed"
mkdir cancel
cancel_options=(-i still.1.exr -o cancel/glow.####.exr)

wait_job "$broken_job"
expect_states "$broken_job" "0 FAILED 1:0"
expect_log "$broken_job" 0 "1 of 3 frames failed: 4"
[[ -f broken/glow.0003.exr && -f broken/glow.0005.exr ]] || fail "the frames beside the failed one were not rendered"

submit --array=0 "$job_script" 1-$frames $frames "${cancel_options[@]}"
cancel_job=$REPLY
deadline=$((SECONDS + 120))
until (($(frames_in cancel) > 0)); do
  ((SECONDS < deadline)) || fail "the task wrote no frame within 2 minutes"
  [[ $(task_states "$cancel_job") =~ ^0\ (PENDING|CONFIGURING|RUNNING)\  ]] ||
    fail "the task ended before it could be cancelled: $(task_states "$cancel_job")"
  sleep 0.05
done
scancel "$cancel_job"
wait_job "$cancel_job"
[[ $(task_states "$cancel_job") == "0 CANCELLED "* ]] ||
  fail "the cancelled task ended $(task_states "$cancel_job")"
expect_log "$cancel_job" 0 "stopped by SIGTERM"
no_temporary_files cancel
done_before=$(frames_in cancel)
((done_before < frames)) || fail "every frame was written before the cancel: give the task more work"
written_before=(cancel/*)
before=$(file_stamps "${written_before[@]}")

submit --array=0 "$job_script" 1-$frames $frames "${cancel_options[@]}"
resumed_job=$REPLY
wait_job "$resumed_job"
expect_states "$resumed_job" "0 COMPLETED 0:0"
expect_log "$resumed_job" 0 "$done_before skipped"
no_temporary_files cancel
(($(frames_in cancel) == frames)) || fail "the resumed task wrote $(frames_in cancel) of $frames frames"
[[ $(file_stamps "${written_before[@]}") == "$before" ]] ||
  fail "the resumed task rewrote frames the cancelled one had written"
pairs=()
for output in cancel/glow.*.exr; do pairs+=(single/still-glow.exr "$output"); done
"$frame_files" same "${pairs[@]}" || fail "a frame of the resumed task differs from a single render"

wait_job "$chosen_job"
expect_states "$chosen_job" "0 COMPLETED 0:0
2 COMPLETED 0:0"
expect_log "$chosen_job" 0 "rendered 1 of 4 frames (1-4)"
expect_log "$chosen_job" 2 "rendered 1 of 4 frames (9-12)"
wait_job "$twelve_job"
expect_states "$twelve_job" "0 COMPLETED 0:0
1 COMPLETED 0:0
2 COMPLETED 0:0"
expect_log "$twelve_job" 1 "rendered 1 of 4 frames (5-8)"
(($(grep -c "task 1 of job $twelve_job" "glow-${twelve_job}_1.log") == 2)) ||
  fail "the requeued task did not run again: $(cat "glow-${twelve_job}_1.log")"
(($(frames_in twelve) == 12)) || fail "the re-runs left $(frames_in twelve) of 12 frames"
[[ $(file_stamps "${kept[@]}") == "$kept_stamps" ]] || fail "the re-runs touched frames they had"

echo "passed: arrays, re-runs of one task and of chosen ones, a requeued task, arrays that leave frames out, a refusal without --array, a failed frame, a cancel and its resumption"
