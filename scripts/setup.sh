#!/usr/bin/env bash
# Prepares a machine: Debian packages, then the page's npm packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
if [ -f "$root/q880_flash_ostrel/ui/package-lock.json" ]; then
  (cd "$root/q880_flash_ostrel/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
