# A one-node Slurm cluster on this host for a test or a benchmark (sourced): munged,
# slurmctld and slurmd on the loopback, their configuration, state and logs in one folder.
#   cluster_start FOLDER   starts it (SLURM_CONF exported); false with the reason in
#                          cluster_error when a daemon does not start
#   cluster_stop           cancels its jobs, waits for them, stops the daemons by their pids
# Needs root, munge and slurm-wlm. The folder is the caller's to remove.

cluster_dir=
cluster_error=

cluster_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until the command succeeds, at most $1 seconds.
cluster_wait() {
  local limit=$((SECONDS + $1)); shift
  while ! "$@"; do
    [ $SECONDS -ge $limit ] && return 1
    sleep 0.1
  done
}

cluster_node_idle() { [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; }

cluster_start() {
  local dir=$1
  cluster_dir=$dir
  export SLURM_CONF=$dir/slurm.conf
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
  chmod 700 "$dir/munge"
  head -c 1024 /dev/urandom > "$dir/munge/key" && chmod 400 "$dir/munge/key"
  munged --force --key-file="$dir/munge/key" --socket="$dir/munge/sock" \
    --pid-file="$dir/munged.pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge/seed" || {
    cluster_error="munged did not start: $(tail -2 "$dir/log/munged.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  }
  cat > "$SLURM_CONF" <<CONF
ClusterName=spectoolstest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(cluster_free_port)
SlurmdPort=$(cluster_free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/sock
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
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
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  slurmctld -i -f "$SLURM_CONF" || {
    cluster_error="slurmctld did not start: $(tail -2 "$dir/log/slurmctld.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  }
  slurmd -f "$SLURM_CONF" -N localhost || {
    cluster_error="slurmd did not start: $(tail -2 "$dir/log/slurmd.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  }
  cluster_wait 30 cluster_node_idle || {
    cluster_error="the node did not come up: $(tail -2 "$dir/log/slurmd.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  }
}

# Stops what cluster_start started, by the pids it recorded: its jobs first (scancel, and
# waited for), then the daemons. Safe under set -e (no step may end it early).
cluster_stop() {
  local dir=$cluster_dir ids pid f
  [ -n "$dir" ] || return 0
  if [ -f "$dir/slurmctld.pid" ]; then
    ids=$(squeue -h -o %A 2>/dev/null || true)
    if [ -n "$ids" ]; then
      # shellcheck disable=SC2086
      scancel $ids 2>/dev/null || true
      for _ in $(seq 100); do [ -z "$(squeue -h 2>/dev/null || true)" ] && break; sleep 0.2; done
    fi
  fi
  for f in slurmd slurmctld munged; do
    pid=$(cat "$dir/$f.pid" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  return 0
}
