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
