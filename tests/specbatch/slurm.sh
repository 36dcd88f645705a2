#!/usr/bin/env bash
# The README's Slurm recipe run on a real scheduler: a one-node Slurm cluster on this host
# (munged, slurmctld and slurmd on the loopback, with their configuration, state and logs
# in a folder of this test), the recipe submitted as a job array of 4 tasks against a fresh
# database on the private test server of the server-store tests, then --gather.
#  1. Every job ran exactly once and its result is there.
#  2. One task cancelled mid-way (scancel) and the array submitted again: the rerun
#     completes and no job that had finished runs again.
# Needs root (slurmd runs jobs as their user) and the packages of scripts/setup-test; skips
# with the reason (exit 77) without them or when the daemons do not start. Every process it
# started is stopped at the end, whatever happens.
#   slurm.sh SOURCE_DIR BIN_DIR PG_TEST_DIR
set -uo pipefail
source_dir=${1:?source folder}
bin=${2:?folder of the built programs}
pgdir=${3:?folder of the test server}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "not root (slurmd must run as root)"
for p in munged slurmctld slurmd sbatch squeue scancel scontrol sinfo psql; do
  command -v "$p" >/dev/null || skip "$p not installed (scripts/setup-test installs slurm-wlm, munge and postgresql)"
done
[ -f "$pgdir/unavailable" ] && skip "no test server: $(cat "$pgdir/unavailable")"
[ -f "$pgdir/conninfo" ] || skip "no test server (run with the pgserver fixture)"
conninfo=$(cat "$pgdir/conninfo")

# Whole test bounded: every wait below has its own limit within this one.
deadline=$((SECONDS + 240))
work=$(mktemp -d "${TMPDIR:-/tmp}/spectools-slurm-XXXXXX") || skip "cannot make a folder"
chmod 755 "$work"
db="slurm_$(basename "$work" | tr -c 'a-zA-Z0-9\n' '_' | tr 'A-Z' 'a-z')"
export SLURM_CONF=$work/slurm.conf

# Stops what this test started, by the pids it recorded: its jobs first (scancel, and
# waited for), then the daemons.
cleanup() {
  if [ -f "$work/slurmctld.pid" ]; then
    ids=$(squeue -h -o %A 2>/dev/null)
    if [ -n "$ids" ]; then
      scancel $ids 2>/dev/null
      for _ in $(seq 100); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.2; done
    fi
  fi
  for f in slurmd slurmctld munged; do
    pid=$(cat "$work/$f.pid" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  psql "$conninfo dbname=postgres" -qc "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits until the command succeeds, at most $1 seconds (and never past the deadline).
wait_for() {
  local limit=$((SECONDS + $1)); shift
  while ! "$@"; do
    [ $SECONDS -ge $limit ] || [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the cluster -------------------------------------------------------------------------
mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log"
chmod 700 "$work/munge"
head -c 1024 /dev/urandom > "$work/munge/key" && chmod 400 "$work/munge/key"
munged --force --key-file="$work/munge/key" --socket="$work/munge/sock" \
  --pid-file="$work/munged.pid" --log-file="$work/log/munged.log" --seed-file="$work/munge/seed" \
  || skip "munged did not start: $(tail -2 "$work/log/munged.log" 2>/dev/null | tr '\n' ' ')"
cpus=$(nproc)
cat > "$SLURM_CONF" <<EOF
ClusterName=spectoolstest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
KillWait=2
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -i -f "$SLURM_CONF" || skip "slurmctld did not start: $(tail -2 "$work/log/slurmctld.log" 2>/dev/null | tr '\n' ' ')"
slurmd -f "$SLURM_CONF" -N localhost || skip "slurmd did not start: $(tail -2 "$work/log/slurmd.log" 2>/dev/null | tr '\n' ' ')"
node_idle() { [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; }
wait_for 30 node_idle || skip "the node did not come up: $(tail -2 "$work/log/slurmd.log" 2>/dev/null | tr '\n' ' ')"

# --- the store and the recipe ------------------------------------------------------------
psql "$conninfo dbname=postgres" -qc "CREATE DATABASE $db" >/dev/null || fail "cannot make the database $db"
export SPECSTORE="$conninfo dbname=$db"
export PATH="$bin:$PATH"
specstore create >/dev/null || fail "specstore create"
for s in 1 2 3 4; do
  specstore synth "ge$s" --channels 2048 --peak 1000.4:20000:4.5 --background 50 --seed "$s" >/dev/null \
    || fail "specstore synth"
done
# The README's script, as it stands there.
awk '/^    #!\/bin\/bash$/ {on = 1} on && /^$/ {exit} on {print substr($0, 5)}' \
  "$source_dir/README.md" > "$work/fits.sbatch"
grep -q 'specbatch fits.csv --shard' "$work/fits.sbatch" || fail "no Slurm recipe found in the README"

# A plan of N jobs: each notes that it started (witness/ID gets a line per start), takes a
# moment, and fits; its result is the fit's.
jobs=24
make_plan() {  # folder
  mkdir -p "$1/witness"
  for i in $(seq -f '%02g' 1 $jobs); do
    echo "{\"id\": \"fit$i\", \"program\": \"/bin/sh\", \"args\": [\"-c\", \"echo \$\$ >> ../../witness/fit$i; sleep 0.25; exec specfit -spectrum ge$(( 10#$i % 4 + 1 )) -bgtype slopelin -limit 985 1015 950 975 1025 1050\"]}"
  done > "$1/fits.csv"
}
array_done() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }
submit() {  # folder; prints the array's job id
  BATCH_DIR=$1 sbatch --parsable --array=1-4 --cpus-per-task=1 -o "$1/task-%a.log" \
    "$work/fits.sbatch"
}
# Every job: one result line, state ok in the table; $2: jobs that must have started once.
check() {  # folder, label, ids started exactly once
  local dir=$1 label=$2 once=$3
  (cd "$dir" && specbatch fits.csv --gather >gather.out 2>&1) \
    || fail "$label: --gather: $(cat "$dir/gather.out")"
  local ok
  ok=$(grep -c '^fit[0-9]*,[0-9]*,ok,0,0,' "$dir/fits.batch/results.csv")
  [ "$ok" -eq $jobs ] || fail "$label: $ok of $jobs jobs ok: $(cat "$dir/fits.batch/results.csv")"
  for i in $(seq -f '%02g' 1 $jobs); do
    n=$(grep -c "\"id\":\"fit$i\"" "$dir/fits.batch/results.jsonl")
    [ "$n" -eq 1 ] || fail "$label: fit$i has $n results"
  done
  for id in $once; do
    n=$(cat "$dir/witness/$id" 2>/dev/null | wc -l)
    [ "$n" -eq 1 ] || fail "$label: $id started $n times"
  done
}

# 1. The array runs every job exactly once.
make_plan "$work/one"
id=$(submit "$work/one") || fail "sbatch: $id"
wait_for 120 array_done "$id" || fail "case 1: the array did not end in time: $(squeue)"
all=$(cd "$work/one/witness" && ls)
[ "$(echo "$all" | wc -w)" -eq $jobs ] || fail "case 1: only $(echo "$all" | wc -w) jobs left a witness"
check "$work/one" "case 1" "$all"
echo "case 1: $jobs jobs as 4 array tasks, each run once, all ok"

# 2. Task 2 cancelled mid-way, the array submitted again.
make_plan "$work/two"
id=$(submit "$work/two") || fail "sbatch: $id"
# Shard 2 of 4 holds fit02, fit06, ..., fit22: cancelled once two have ended.
ended_in_shard_2() {
  local n
  n=$(cat "$work/two/fits.batch/results.jsonl" 2>/dev/null | grep -cE '"id":"fit(02|06|10|14|18|22)"')
  [ "$n" -ge 2 ]
}
wait_for 60 ended_in_shard_2 || fail "case 2: shard 2 did not get going"
scancel "${id}_2"
wait_for 120 array_done "$id" || fail "case 2: the array did not end in time"
before=$(grep -o '"id":"fit[0-9]*"' "$work/two/fits.batch/results.jsonl" | sed 's/"id":"\(.*\)"/\1/' | sort -u)
left=$(( jobs - $(echo "$before" | wc -l) ))
[ "$left" -gt 0 ] || fail "case 2: the cancel came after the last job of shard 2"
id=$(submit "$work/two") || fail "sbatch: $id"
wait_for 120 array_done "$id" || fail "case 2: the second array did not end in time"
check "$work/two" "case 2" "$before"
echo "case 2: task 2 cancelled with $left jobs not done; the resubmitted array finished them, no finished job ran again"
