#!/usr/bin/env bash
# Sets up the machine, builds everything and runs a program from build/bin.
#   scripts/run.sh                      the desktop program
#   scripts/run.sh kaldurcli ARGS...    the console flasher
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
cmake --preset default -DQ880_WERROR=ON >/dev/null
cmake --build --preset default
prog="${1:-q880_flash_ostrel}"
[ $# -gt 0 ] && shift
exec "$root/build/bin/$prog" "$@"
