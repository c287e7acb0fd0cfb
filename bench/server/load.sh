# Load benchmark of the loopback server: wrk with "Connection: close" against
# velmora-serve and against nginx (one worker, same folder, same headers), on
# the same file in one run. Prints requests per second, p99 latency, errors and
# the ratio velmora-serve / nginx.
#
# Sourced by `bench/run server.load`, which sets $root and $serve.
# Environment: DURATION (10s), CONNECTIONS (8), THREADS (2), FILE
# (/companion/main.js), ROUNDS (3), PIN (0; 1: servers on CPU 1, wrk on CPUs 2-3,
# which only helps on an otherwise idle machine).
here="$root/bench/server"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-8}"
threads="${THREADS:-2}"
file="${FILE:-/companion/main.js}"
rounds="${ROUNDS:-3}"
pin="${PIN:-0}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "server.load: $tool is missing (scripts/bootstrap installs it)" >&2; exit 2; }
done
[ -x "$serve" ] || { echo "server.load: no $serve; build the velmora-serve target first" >&2; exit 2; }

server_cpu=() client_cpu=()
if [ "$pin" = 1 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then
  server_cpu=(taskset -c 1) client_cpu=(taskset -c 2,3)
fi

run="$(mktemp -d /tmp/velmora-load-XXXXXX)"
chmod 0755 "$run"  # nginx's worker runs as another user when started by root
serve_pid="" nginx_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

# A snapshot of the page, so that edits during the run change nothing.
cp -r "$root/Velmora/Web" "$run/web"
[ -f "$run/web$file" ] || { echo "server.load: $file is not in Velmora/Web" >&2; exit 2; }

"${server_cpu[@]}" "$serve" --port-file "$run/velmora.port" "$run/web" >/dev/null &
serve_pid=$!
for _ in $(seq 50); do [ -s "$run/velmora.port" ] && break; sleep 0.1; done
[ -s "$run/velmora.port" ] || { echo "server.load: velmora-serve did not start" >&2; exit 1; }
velmora_port="$(cat "$run/velmora.port")"

nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
sed -e "s|@PORT@|$nginx_port|g" -e "s|@ROOT@|$run/web|g" -e "s|@RUN@|$run|g" "$here/nginx.conf.in" >"$run/nginx.conf"
"${server_cpu[@]}" nginx -q -c "$run/nginx.conf" -p "$run" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port$file" && break; sleep 0.1; done

# Both must serve the same bytes before their speed means anything.
curl -sf "http://127.0.0.1:$velmora_port$file" >"$run/velmora.body"
curl -sf "http://127.0.0.1:$nginx_port$file" >"$run/nginx.body"
cmp -s "$run/velmora.body" "$run/nginx.body" || { echo "server.load: the servers answer differently" >&2; exit 1; }

# Prints "requests/s p99-ms errors" of one wrk run.
measure() {
  local out
  out="$("${client_cpu[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
        -H "Connection: close" "$1")"
  echo "$out" >>"$run/wrk.log"
  echo "$out" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v);
                  f = (unit == "us") ? 0.001 : (unit == "s") ? 1000 : 1; p99 = v * f }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    END { printf "%.0f %.3f %d\n", rps, p99, errors }'
}

printf 'file %s (%s bytes), %s connections, %s threads, %s each, Connection: close\n' \
  "$file" "$(stat -c %s "$run/web$file")" "$connections" "$threads" "$duration"
printf '%-6s %-14s %12s %10s %7s\n' round server requests/s p99-ms errors
# Rounds alternate between the servers, so that a busy moment of the machine
# does not fall on one of them only; the verdict uses the medians.
v_all=() n_all=() v_errors=0 n_errors=0
for round in $(seq "$rounds"); do
  read -r v_rps v_p99 v_err < <(measure "http://127.0.0.1:$velmora_port$file")
  read -r n_rps n_p99 n_err < <(measure "http://127.0.0.1:$nginx_port$file")
  printf '%-6s %-14s %12s %10s %7s\n' "$round" velmora-serve "$v_rps" "$v_p99" "$v_err"
  printf '%-6s %-14s %12s %10s %7s\n' "$round" nginx "$n_rps" "$n_p99" "$n_err"
  v_all+=("$v_rps $v_p99") n_all+=("$n_rps $n_p99")
  v_errors=$((v_errors + v_err)) n_errors=$((n_errors + n_err))
done

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
v_rps="$(median $(printf '%s\n' "${v_all[@]}" | cut -d' ' -f1))"
n_rps="$(median $(printf '%s\n' "${n_all[@]}" | cut -d' ' -f1))"
v_p99="$(median $(printf '%s\n' "${v_all[@]}" | cut -d' ' -f2))"
n_p99="$(median $(printf '%s\n' "${n_all[@]}" | cut -d' ' -f2))"
ratio="$(awk -v v="$v_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", (n > 0) ? v / n : 0 }')"
printf '%-6s %-14s %12s %10s %7s\n' median velmora-serve "$v_rps" "$v_p99" "$v_errors"
printf '%-6s %-14s %12s %10s %7s\n' median nginx "$n_rps" "$n_p99" "$n_errors"
echo "ratio of the medians (velmora-serve / nginx requests/s): $ratio"
status=0
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.8) }' || { echo "below the target of 0.8"; status=1; }
[ "$v_errors" = 0 ] || { echo "velmora-serve had errors"; status=1; }
exit "$status"
