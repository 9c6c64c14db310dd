#!/usr/bin/env bash
# Every pattern of corvane-gen, alone and mixed, gives a snapshot that
# corvane schedules and checks (invariants=PASS on every phase); the same
# seed gives the same bytes, and the bytes of every pattern stay those
# recorded here; settings no valid snapshot can meet are refused. With
# --explain, every phase's chain bound lies between its endpoint bound and
# its horizon, its attribution sums to the horizon, and so do the busy and
# idle cycles of its gap split, whose busy part covers the endpoint bound.
# Usage: generated_patterns.sh CORVANE_GEN CORVANE
set -uo pipefail
gen=$1
corvane=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

phases=2
# pattern | tiles | generator options | corvane options
cases=(
  "point-to-point|96||"
  "all-to-all|96|--group-size 6|"
  "broadcast|96|--fan-out 9|"
  "paired|96||--select-widths"
  "paired|96|--paired64|"
  "repeat|96|--repeat-iterations 3|"
  "hazard|96||"
  "hazard|2||"
  "mixed|96||"
  "mixed|47||--first-iteration-only"
  "random-p2p|96||"
  "random-p2p|2||"
  "random-mixed|96||"
  "random-mixed|47||--first-iteration-only"
)
for c in "${cases[@]}"; do
  IFS='|' read -r pattern tiles gen_options run_options <<<"$c"
  file="$dir/case.json"
  # shellcheck disable=SC2086
  if ! "$gen" --seed 7 --tiles "$tiles" --phases $phases --transfers 90 --pattern "$pattern" $gen_options -o "$file"; then
    fail "$pattern $tiles $gen_options: generator failed"
    continue
  fi
  # shellcheck disable=SC2086
  out=$("$corvane" "$file" $run_options --explain 2>&1)
  status=$?
  passed=$(grep -c 'transfers=90 .*invariants=PASS$' <<<"$out")
  if [ $status -ne 0 ] || [ "$passed" -ne $phases ]; then
    fail "$pattern $tiles $gen_options $run_options: status $status, $passed of $phases phases passed"
    echo "$out" | head -5
  fi
  # The explanation of every phase: endpoint bound <= chain bound <=
  # horizon, and the attribution and the gap split sum to the horizon.
  bad=$(awk '
    /^phase=/ { for (i = 1; i <= NF; i++) if ($i ~ /^horizonCycles=/) { split($i, kv, "="); h = kv[2] } }
    /^explain endpointLowerBoundCycles=/ {
      split($2, e, "="); split($3, c, "=")
      if (e[2] + 0 > c[2] + 0 || c[2] + 0 > h + 0) print "bounds " e[2] " " c[2] " " h
      seen++
    }
    /^explain attribution / {
      sum = 0
      for (i = 3; i <= NF; i++) { split($i, kv, "="); sum += kv[2] }
      if (sum != h) print "attribution " sum " horizon " h
    }
    /^explain gap / {
      sum = 0
      for (i = 5; i <= NF; i++) { split($i, kv, "="); sum += kv[2] }
      split($5, busy, "=")
      if (sum != h) print "gap " sum " horizon " h
      if (busy[2] + 0 < e[2] + 0) print "gap busy " busy[2] " below the endpoint bound " e[2]
      gaps++
    }
    END { if (seen != '"$phases"' || gaps != '"$phases"') print "explained " seen + 0 " phases, " gaps + 0 " gaps" }' <<<"$out")
  [ -z "$bad" ] || fail "$pattern $tiles $gen_options $run_options --explain: $bad"
done

# The paired pattern is eligible for pairing: width selection changes the
# programs of this fixture.
"$gen" --seed 7 --tiles 96 --transfers 90 --pattern paired -o "$dir/paired.json"
plain=$("$corvane" "$dir/paired.json" | grep -o 'rowFingerprint=[0-9a-f]*')
paired=$("$corvane" "$dir/paired.json" --select-widths | grep -o 'rowFingerprint=[0-9a-f]*')
[ -n "$plain" ] && [ "$plain" != "$paired" ] || fail "width selection left the paired pattern unpaired"

# Same seed, same bytes; another seed, other bytes; a file and standard
# output agree.
"$gen" --seed 11 --pattern mixed --transfers 500 --phases 3 -o "$dir/a.json"
"$gen" --seed 11 --pattern mixed --transfers 500 --phases 3 >"$dir/b.json"
"$gen" --seed 12 --pattern mixed --transfers 500 --phases 3 -o "$dir/c.json"
cmp -s "$dir/a.json" "$dir/b.json" || fail "the same seed gave different snapshots"
cmp -s "$dir/a.json" "$dir/c.json" && fail "different seeds gave the same snapshot"

# Every pattern's bytes for one seed, as recorded (cksum: CRC and length).
# bench-compare runs two builds on snapshots from one generator, but ladder
# tables of different days only compare if a pattern never changes its bytes;
# a new pattern must leave the others' random draws alone.
recorded=(
  "point-to-point|2514915302 28011"
  "all-to-all|1903611202 28024"
  "broadcast|4120704497 242815"
  "paired|2706676828 42567"
  "repeat|1998932789 32322"
  "hazard|2577604918 28034"
  "mixed|3518778030 67142"
  "random-p2p|2548770683 28018"
  "random-mixed|1660058111 66764"
)
for r in "${recorded[@]}"; do
  IFS='|' read -r pattern sum <<<"$r"
  got=$("$gen" --seed 5 --tiles 96 --phases 2 --transfers 120 --pattern "$pattern" | cksum)
  [ "$got" = "$sum" ] || fail "$pattern: the snapshot's bytes changed (cksum $got, recorded $sum)"
done

# Random pairs are not a few fixed shifts: 90 transfers on 96 tiles reach
# many distinct distances from source to destination, and never the source.
"$gen" --seed 7 --tiles 96 --transfers 90 --pattern random-p2p -o "$dir/random.json"
distances=$(sed -n 's/.*"source":\([0-9]*\),.*"tile":\([0-9]*\),.*/\1 \2/p' "$dir/random.json" |
  awk '$1 == $2 { print "self"; exit } { seen[($2 - $1 + 96) % 96] = 1 } END { n = 0; for (d in seen) n++; print n }')
[ "$distances" != self ] && [ "$distances" -ge 40 ] || fail "random-p2p: $distances distinct distances in 90 transfers"

# Settings that cannot make a valid snapshot are refused with status 2.
for bad in "--tiles 0" "--tiles 1473" "--tiles 1" "--pattern nope" "--max-words 4149" "--min-words 0" \
           "--pattern paired --tiles 3" "--pattern paired --max-words 127" "--min-words 9 --max-words 8"; do
  # shellcheck disable=SC2086
  "$gen" $bad -o "$dir/bad.json" 2>/dev/null
  status=$?
  [ $status -eq 2 ] || fail "$bad: status $status, expected 2"
done

[ $failures -eq 0 ] && echo "all generated snapshots passed"
exit $((failures != 0))
