# Shared by the benchmark scripts (sourced, not run): the common options, the folders and
# the median of a column of numbers.
#   [--runs N] [build folder]     (defaults: 3 runs, build)
set -euo pipefail
export LC_ALL=C
top="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
build="$top/build"
while (($#)); do
  case $1 in
    --runs) runs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
build="$(cd "$build" && pwd)"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
