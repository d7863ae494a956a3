#!/usr/bin/env bash
# Sets up, builds and starts Larkspur.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default --target larkspur
exec build/default/src/app/larkspur "$@"
