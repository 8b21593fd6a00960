# Sourced by the benches that time their sides as whole processes in
# alternating rounds (install.sh, gamepatch.sh).

# timed OUTPUT COMMAND...: "seconds exit-code"; what it printed in OUTPUT.
timed() {
  local output=$1 start code=0; shift
  start=$(date +%s.%N)
  "$@" >"$output" 2>&1 || code=$?
  echo "$(echo "$(date +%s.%N) - $start" | bc) $code"
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "none" }'; }
ratio() { [ "$1" = none ] || [ "$2" = none ] && echo "-" || echo "scale=2; $1 / $2" | bc; }
# medians FOLDER SIDE...: each side's median of FOLDER/SIDE.times (one
# good run's seconds a line) into the caller's med[SIDE], printed with the
# runs it was taken from.
medians() {
  local folder=$1 side; shift
  for side in "$@"; do
    med[$side]=$(median <"$folder/$side.times")
    printf '%-8s median %6s s of %s good runs (%s)\n' "$side:" "${med[$side]}" "$(wc -l <"$folder/$side.times")" \
      "$(tr '\n' ' ' <"$folder/$side.times")"
  done
}
# rounds NAME SIDE...: each side's `run SIDE NAME` (the bench's own, over
# its $work and $runs) once untimed, then $runs rounds into
# $work/NAME/SIDE.times. Every other round runs the sides the other way
# round, so that what one side leaves behind (dirty pages, a check's
# processes) weighs on each alike.
rounds() {
  local name=$1 side round order reversed; shift
  reversed=$(printf '%s\n' "$@" | tac | tr '\n' ' ')
  for side in "$@"; do run "$side" "$name" >/dev/null; done
  for side in "$@"; do : >"$work/$name/$side.times"; done
  for round in $(seq "$runs"); do
    order="$*"; [ $((round % 2)) = 0 ] && order=$reversed
    for side in $order; do run "$side" "$name" >>"$work/$name/$side.times"; done
  done
}
