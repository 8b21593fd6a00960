# Sourced by the driver's test scripts after `set -euo pipefail`: the
# source tree's top, Z: paths for Wine, a work folder removed at the end,
# and a failure that names itself and ends the test.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
