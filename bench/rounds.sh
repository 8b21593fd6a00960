# Sourced by the benches that time their sides as whole processes in
# alternating rounds (install.sh, gamepatch.sh).

# wine_server PREFIX: the process id of the Wine server that serves the
# prefix (it works in a folder named after the prefix's device and inode),
# or nothing when none runs.
wine_server() {
  local folder p
  folder=server-$(printf '%x-%x' "$(stat -c %d "$1")" "$(stat -c %i "$1")")
  for p in /proc/[0-9]*; do
    case $(cat "$p/comm" 2>/dev/null) in wineserver*) ;; *) continue ;; esac
    [ "$(basename "$(readlink "$p/cwd" 2>/dev/null)")" = "$folder" ] && { echo "${p#/proc/}"; return; }
  done
  return 0
}
# cpu_of TIMES-OUTPUT: the children's processor seconds (user + system)
# that the builtin `times` wrote there (its second line).
cpu_of() { sed -n 2p "$1" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }'; }
# The processor seconds of the process $wineserver_pid, when it is set.
server_cpu() {
  if [ -n "${wineserver_pid:-}" ] && [ -r "/proc/$wineserver_pid/stat" ]; then
    sed 's/.*) //' "/proc/$wineserver_pid/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) / hz }'
  else
    echo 0
  fi
}
# timed OUTPUT COMMAND...: "seconds exit-code"; what it printed in OUTPUT,
# and in OUTPUT.cpu the processor seconds it took: its own and its
# children's, and the Wine server's over the same time when $wineserver_pid
# names it (the server is no child of the command, and its requests are
# Wine's share of every Wine process's work). `times` runs in this shell
# itself: a subshell of its own would count none of the command.
timed() {
  local output=$1 start end code=0 server0 server1; shift
  server0=$(server_cpu); start=$(date +%s.%N)
  times >"$output.times0"
  "$@" >"$output" 2>&1 || code=$?
  times >"$output.times1"
  end=$(date +%s.%N); server1=$(server_cpu)
  # Written before the seconds, which the caller may read at once.
  echo "$(cpu_of "$output.times1") - $(cpu_of "$output.times0") + $server1 - $server0" | bc >"$output.cpu"
  rm -f "$output.times0" "$output.times1"
  echo "$(echo "$end - $start" | bc) $code"
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "none" }'; }
# medians FOLDER SIDE...: each side's median of FOLDER/SIDE.times (one
# good run's seconds first on each line), with the runs it was taken from.
medians() {
  local folder=$1 side; shift
  for side in "$@"; do
    printf '%-8s median %6s s of %s good runs (%s)\n' "$side:" "$(median <"$folder/$side.times")" \
      "$(wc -l <"$folder/$side.times")" "$(cut -d' ' -f1 "$folder/$side.times" | tr '\n' ' ')"
  done
}
# pairs FOLDER A B: A's time over B's, round by round, over the rounds in
# which both ran well: "median (lowest to highest, of N pairs)", or "-".
# Each pair ran side by side, so a machine that slows between rounds
# weighs on both of its sides alike.
pairs() {
  join <(sort -k1,1 "$1/$2.rounds") <(sort -k1,1 "$1/$3.rounds") | awk -v a=2 -v b="$(($(head -1 "$1/$2.rounds" | wc -w) + 1))" \
    '{ print $a / $b }' | sort -n | awk '{ v[NR] = $1 } END {
      if (!NR) { print "-"; exit }
      printf "%.2f (%.2f to %.2f, of %d pairs)\n", v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}
# rounds NAME SIDE...: each side's `run SIDE NAME` (the bench's own, over
# its $work and $runs) once untimed, then $runs rounds into
# $work/NAME/SIDE.times (what each good run printed, a line) and
# $work/NAME/SIDE.rounds (the same after the round's number). Every other
# round runs the sides the other way round, so that what one side leaves
# behind (dirty pages, a check's processes) weighs on each alike.
rounds() {
  local name=$1 side round order reversed result; shift
  reversed=$(printf '%s\n' "$@" | tac | tr '\n' ' ')
  for side in "$@"; do run "$side" "$name" >/dev/null; done
  for side in "$@"; do : >"$work/$name/$side.times"; : >"$work/$name/$side.rounds"; done
  for round in $(seq "$runs"); do
    order="$*"; [ $((round % 2)) = 0 ] && order=$reversed
    for side in $order; do
      result=$(run "$side" "$name")
      [ -n "$result" ] || continue
      echo "$result" >>"$work/$name/$side.times"
      echo "$round $result" >>"$work/$name/$side.rounds"
    done
  done
}
