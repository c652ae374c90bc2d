# Sourced by the peer scripts: free ports, and waits that say what they wait
# for while it takes long and, when it never comes, why (the end of the
# peer's logs). The script sets `peer` (the name its messages start with) and
# `dir` (its folder: the logs, and NAME.pid of each process it starts).

# A machine busy with other work can make a peer take many times its usual
# second to come up: waits are generous, and report as they go.
wait_limit=${KIV_PEER_WAIT:-180}
report_every=15

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# show_logs: the end of each log of the peer, on standard error.
show_logs() {
  local log
  for log in "$dir"/*.log; do
    [[ -s $log ]] || continue
    echo "--- $log (fin) :" >&2
    tail -n 30 "$log" >&2
  done
}

# wait_for WHAT NAME TEST...: runs TEST until it succeeds. Fails, showing the
# peer's logs, when the process of NAME.pid has ended or after wait_limit
# seconds.
wait_for() {
  local what=$1 name=$2
  shift 2
  local pid="" start=$SECONDS next=$report_every
  [[ -f $dir/$name.pid ]] && pid=$(cat "$dir/$name.pid")
  until "$@" >/dev/null 2>&1; do
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      echo "$peer : $what : le processus s'est arrêté avant de répondre" >&2
      show_logs
      return 1
    fi
    local waited=$((SECONDS - start))
    if ((waited >= wait_limit)); then
      echo "$peer : $what ne répond pas après $waited s" >&2
      show_logs
      return 1
    fi
    if ((waited >= next)); then
      echo "$peer : en attente de $what depuis $waited s…" >&2
      next=$((next + report_every))
    fi
    sleep 0.1
  done
}
